// Stopping long work early at its caller's request.
//
// A caller that wants to be able to stop long work (the Python surface, to honour Ctrl-C) installs
// a check for the thread that runs it. The work polls now and then, at points where stopping loses
// nothing (between the nodes of a walk, between the rows of a product); the poll asks the check at
// most every few milliseconds and, when it says stop, throws Interrupted, which unwinds the work
// and frees what it held. Threads without a check installed poll for free.
#pragma once

#include <cstdint>
#include <functional>

#include "polynomial/error.hpp"

namespace korvex {

class StopScope {
public:
    // Installs `check` (which must outlive the scope) for the calling thread, until the scope ends.
    explicit StopScope(const std::function<bool()>& check);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::function<bool()>* previous_;
};

namespace detail {
struct StopState {
    const std::function<bool()>* check = nullptr;
    std::uint32_t countdown = 0;
};
inline thread_local StopState stop_state;
void poll_slow();
}  // namespace detail

// Called by long work at safe points; throws Interrupted when the installed check says stop.
inline void poll_stop() {
    detail::StopState& s = detail::stop_state;
    if (s.check != nullptr && s.countdown-- == 0) detail::poll_slow();
}

}  // namespace korvex
