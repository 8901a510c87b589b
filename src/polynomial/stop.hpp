// Stopping long work early at its caller's request.
//
// A caller that wants to be able to stop long work (the Python surface, to honour Ctrl-C) installs
// a check for the thread that runs it. The work polls now and then, at points where stopping loses
// nothing (between the nodes of a walk, between tiles of a product, between rows of terms of a
// leaf); the poll asks the check at most every few milliseconds and, when it says stop, throws
// Interrupted, which unwinds the work and frees what it held. Threads without a check installed,
// and outside any map of the worker pool, poll for free.
//
// A worker of the pool cannot ask the caller's check (it may need the interpreter). While a thread
// runs items of a map, its polls read the map's halt flag instead (one relaxed atomic load), which
// the calling thread raises when its check says stop or when an item fails; the poll then throws
// Halted, which the pool swallows: the map's caller reports the stop or the failure. So a stop
// seen on any thread ends the whole map within a few polls on every thread.
#pragma once

#include <atomic>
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

// Thrown by a poll on a thread whose map was halted (the pool catches it; nothing else should).
struct Halted {};

namespace detail {
struct StopState {
    const std::function<bool()>* check = nullptr;
    const std::atomic<bool>* halt = nullptr;
    std::uint32_t countdown = 0;
    bool armed = false;  // check or halt set
};
inline thread_local StopState stop_state;
void poll_slow();
bool poll_slow_quietly() noexcept;
void rearm(StopState& s);
}  // namespace detail

// Called by long work at safe points; throws Interrupted when the installed check says stop, or
// Halted when the map the thread works for was halted. Cheap enough for loops whose bodies take a
// microsecond or more; the check itself runs at most every few milliseconds.
inline void poll_stop() {
    detail::StopState& s = detail::stop_state;
    if (s.armed && s.countdown-- == 0) detail::poll_slow();
}

// The same poll for loops that must not throw (the per-processor copies of kernels, which an
// exception may not unwind through): returns true when the work should end, and the caller, once
// out of such code, calls throw_if_stopped to throw what the poll saw.
inline bool poll_stop_quietly() noexcept {
    detail::StopState& s = detail::stop_state;
    return s.armed && s.countdown-- == 0 && detail::poll_slow_quietly();
}

// Throws the Interrupted or Halted that poll_stop_quietly saw on this thread, if any (once).
void throw_if_stopped();

// Whether the installed check (if any) says stop, asked at most every few milliseconds like a poll.
// Never throws Interrupted; for code between pieces of work, or waiting for them (the pool's
// caller while workers finish).
bool stop_requested();

// While alive, polls on this thread also read `halt` (a map's flag); restores the previous one.
class HaltScope {
public:
    explicit HaltScope(const std::atomic<bool>* halt);
    ~HaltScope();
    HaltScope(const HaltScope&) = delete;
    HaltScope& operator=(const HaltScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

}  // namespace korvex
