// Long pure C++ work without the interpreter lock.
//
// Trees are immutable and every typed tree the core works on is held by a shared_ptr of the calling
// C++ code, so nothing another Python thread does can change or free what the work reads (the points
// array is held by a reference the caller keeps). While the lock is released, other Python threads
// run; the work takes the lock back only briefly, to let the interpreter run its signal handlers.
#pragma once

#include "lib/python.hpp"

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

}  // namespace korvex::py
