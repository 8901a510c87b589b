// Long pure C++ work without the interpreter lock.
//
// Trees are immutable and every typed tree the core works on is held by a shared_ptr of the calling
// C++ code, so nothing another Python thread does can change or free what the work reads (the points
// array is held by a reference the caller keeps). While the lock is released, other Python threads
// run; the work takes the lock back only briefly, to let the interpreter run its signal handlers.
#pragma once

#include <functional>

#include "lib/entry.hpp"
#include "lib/python.hpp"
#include "polynomial/stop.hpp"

namespace korvex::py {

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
        const bool raised = PyErr_CheckSignals() != 0;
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

}  // namespace korvex::py
