#include "lib/entry.hpp"

#include <cstring>
#include <exception>

namespace korvex::py {

PyObject* internal_error_type() {
    static PyObject* type = nullptr;
    if (type == nullptr) type = PyErr_NewException("korvex.InternalError", PyExc_BaseException, nullptr);
    return type;
}

namespace {

void raise_internal(const char* message, const char* file, unsigned line) {
    // The source path from "src/" on: the same diagnostic wherever the module was built.
    if (const char* src = std::strstr(file, "src/")) file = src;
    const char* text = (message != nullptr && *message != '\0') ? message : "internal failure";
    // One short line: what broke and where. The function's full signature would say little more at
    // many times the length.
    PySys_WriteStderr("korvex: internal failure: %.500s (%.300s:%u)\n", text, file, line);
    // Keep whatever Python error led here as the cause of the new exception. An error set from C
    // may still be a class and a value: normalising it calls the class, which must not happen
    // while another exception is set (the interpreter would replace both with a SystemError, or
    // lose them), so the cause is made an instance first, with no exception set.
    PyObject *cause_type = nullptr, *cause = nullptr, *cause_tb = nullptr;
    PyErr_Fetch(&cause_type, &cause, &cause_tb);
    if (cause_type != nullptr) {
        PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
        if (cause_tb != nullptr && cause != nullptr) PyException_SetTraceback(cause, cause_tb);
    }
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);
    PyObject* type = internal_error_type();
    if (type == nullptr) {
        Py_XDECREF(cause);
        return;  // creating the class failed; that error stays set
    }
    PyErr_SetString(type, text);
    if (cause != nullptr) {
        PyObject *exc_type = nullptr, *exc = nullptr, *exc_tb = nullptr;
        PyErr_Fetch(&exc_type, &exc, &exc_tb);
        PyErr_NormalizeException(&exc_type, &exc, &exc_tb);
        if (exc != nullptr) PyException_SetCause(exc, cause);  // steals cause
        else Py_DECREF(cause);
        PyErr_Restore(exc_type, exc, exc_tb);
    }
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonError{};
}

void set_python_error() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    } catch (const TreeError& error) {
        const auto message = error.message();
        OwnedRef text = OwnedRef::steal(
            PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
        if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    } catch (const InternalFailure& failure) {
        const auto& where = failure.where();
        raise_internal(failure.what(), where.file_name(), where.line());
    } catch (const AllocationFailure& failure) {
        PyErr_SetString(PyExc_MemoryError, failure.what());  // what could not be allocated, and how much
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();  // a container asked for more elements than it can ever hold
    } catch (const std::exception& e) {
        raise_internal(e.what(), "<unknown>", 0);
    } catch (...) {
        raise_internal("unknown C++ exception", "<unknown>", 0);
    }
}

}  // namespace korvex::py
