// Long pure C++ work without the interpreter lock.
//
// Trees are immutable and every typed tree the core works on is held by a shared_ptr of the calling
// C++ code, so nothing another Python thread does can change or free what the work reads (the points
// array is held by a reference the caller keeps). While the lock is released, other Python threads
// run; the work takes the lock back only briefly, to let the interpreter run its signal handlers.
#pragma once

#include <csignal>
#include <functional>

#include "lib/entry.hpp"
#include "lib/owned_ref.hpp"
#include "lib/python.hpp"
#include "polynomial/stop.hpp"

namespace korvex::py {

// Runs the interpreter's signal handlers (the lock must be held). Returns true when one raised an
// exception (KeyboardInterrupt for Ctrl-C): it is then set.
#ifdef PYPY_VERSION
// PyPy's PyErr_CheckSignals does not run the handlers of pending signals. Its
// signal.pthread_sigmask, like CPython's, runs them before it returns: asked to block no signal
// at all, it changes nothing else. Looked up once, with the lock held; a failed lookup is
// reported like a handler's exception.
inline bool run_signal_handlers() {
    static PyObject* pthread_sigmask = nullptr;
    if (pthread_sigmask == nullptr) {
        OwnedRef module = OwnedRef::steal(PyImport_ImportModule("signal"));
        if (!module || (pthread_sigmask = PyObject_GetAttrString(module.get(), "pthread_sigmask")) == nullptr)
            return true;
    }
    return !OwnedRef::steal(PyObject_CallFunction(pthread_sigmask, "i()", SIG_BLOCK));
}
#else
inline bool run_signal_handlers() { return PyErr_CheckSignals() != 0; }
#endif

class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

    // Runs the interpreter's signal handlers with the lock held. Returns true when one raised an
    // exception (KeyboardInterrupt for Ctrl-C): it is then set, and the work should stop.
    bool signal_raised() {
        PyEval_RestoreThread(state_);
        const bool raised = run_signal_handlers();
        state_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* state_;
};

// Runs work(check) without the interpreter lock, with `check` (which runs the signal handlers)
// installed for the core's long loops and also handed to work for its own use. When a handler
// raises, the work ends (Interrupted in the core) and its exception is thrown as PythonError. work
// must not touch Python objects.
template <class F>
decltype(auto) run_interruptible(F&& work) {
    try {
        WithoutGil unlocked;
        const std::function<bool()> check = [&unlocked] { return unlocked.signal_raised(); };
        const StopScope scope(check);
        return work(check);
    } catch (const Interrupted&) {
        throw PythonError{};
    }
}

// Runs work(check) with the interpreter lock held throughout, with `check` (which runs the signal
// handlers) installed for the core's long loops: for work that builds Python objects as it goes
// (pickling a huge tree writes straight into a bytes object). When a handler raises, the work ends
// and its exception is thrown as PythonError.
template <class F>
decltype(auto) run_interruptible_with_lock(F&& work) {
    try {
        const std::function<bool()> check = [] { return run_signal_handlers(); };
        const StopScope scope(check);
        return work(check);
    } catch (const Interrupted&) {
        throw PythonError{};
    }
}

}  // namespace korvex::py
