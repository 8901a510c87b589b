/*
 * Fits the positional and keyword arguments of a call into one slot per parameter. Both calling
 * conventions go through the same three steps, in this order: place_positional clears the slots
 * and fills the first ones, place_keyword fills others by name, and check_missing reports those
 * still null. A null slot is the only state passed between the steps. The first problem found ends
 * the matching, so too many positional arguments are reported before a bad keyword, and missing
 * ones last.
 */
#include "lib/arguments.hpp"

#include <string>
#include <vector>

#include "lib/entry.hpp"

namespace korvex::py {

namespace {

// `rest` brings its own leading space, since it follows the closing parenthesis directly.
[[noreturn]] void argument_error(const Signature& sig, const std::string& rest) {
    raise(PyExc_TypeError, std::string(sig.name) + "()" + rest);
}

// Places one keyword argument; `name` is a str (the interpreter guarantees it).
void place_keyword(const Signature& sig, Py_ssize_t npositional, PyObject* name, PyObject* value,
                   std::span<PyObject*> out) {
    std::size_t i = 0;
    for (const char* param : sig.params) {
        if (PyUnicode_CompareWithASCIIString(name, param) == 0) {
            // The slot is taken either by position or by an earlier keyword of the same name.
            if (static_cast<Py_ssize_t>(i) < npositional || out[i] != nullptr)
                argument_error(sig, std::string(" got multiple values for argument '") + param + "'");
            out[i] = value;
            return;
        }
        ++i;
    }
    // Fails for a name UTF-8 cannot encode, such as a lone surrogate; that exception is then
    // passed on instead.
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) throw PythonError{};
    argument_error(sig, std::string(" got an unexpected keyword argument '") + text + "'");
}

void place_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, std::span<PyObject*> out) {
    const auto nparams = static_cast<Py_ssize_t>(sig.params.size());
    // Checked before anything is written, because `out` has room for one entry per parameter only.
    if (nargs > nparams)
        argument_error(sig, " takes " + std::to_string(nparams) + " positional arguments but " +
                                std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
}

void check_missing(const Signature& sig, std::span<PyObject*> out) {
    std::vector<const char*> missing;
    std::size_t i = 0;
    for (const char* param : sig.params)
        if (out[i++] == nullptr) missing.push_back(param);
    if (missing.empty()) return;
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
        // Two names give "'a' and 'b'", three give "'a', 'b', and 'c'".
        if (k > 0) names += missing.size() == 2 ? " and " : (k + 1 == missing.size() ? ", and " : ", ");
        names += std::string("'") + missing[k] + "'";
    }
    argument_error(sig, " missing " + std::to_string(missing.size()) + " required positional argument" +
                            (missing.size() == 1 ? "" : "s") + ": " + names);
}

}  // namespace

void match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                     std::span<PyObject*> out) {
    // The count may carry the vectorcall offset flag in its top bit, which has to be masked off
    // before it is used as a number.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    place_positional(sig, args, nargs, out);
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // The values of the keywords follow the positional arguments in `args`, in the order of
        // `kwnames`.
        for (Py_ssize_t k = 0; k < nkw; ++k)
            place_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
    check_missing(sig, out);
}

PyObject* single_argument(const char* function, const char* param, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) {
    PyObject* arg = nullptr;
    match_arguments({function, {param}}, args, nargsf, kwnames, {&arg, 1});
    return arg;
}

void match_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Holds borrowed pointers; the argument tuple keeps the objects alive.
    std::vector<PyObject*> items(static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) items[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    place_positional(sig, items.data(), nargs, out);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *name = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            // A dict may have keys that are not strings, and place_keyword compares names as str
            // objects without checking.
            if (!PyUnicode_Check(name)) raise(PyExc_TypeError, "keywords must be strings");
            place_keyword(sig, nargs, name, value, out);
        }
    }
    check_missing(sig, out);
}

}  // namespace korvex::py
