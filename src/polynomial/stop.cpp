#include "polynomial/stop.hpp"

#include <chrono>
#include <utility>

namespace korvex {

namespace {

using Clock = std::chrono::steady_clock;
// How often the check itself runs, at most.
constexpr auto check_interval = std::chrono::milliseconds(2);
// Polls between two looks at the clock (or at the halt flag). Poll sites are placed some
// microseconds of work apart, so a look comes every few hundred microseconds at most.
constexpr std::uint32_t polls_per_look = 16;

thread_local Clock::time_point last_check{};

// Whether check_interval has passed since the check was last asked (then it counts as asked now).
bool check_due() {
    const Clock::time_point now = Clock::now();
    if (now - last_check < check_interval) return false;
    last_check = now;
    return true;
}

// What a quiet poll saw, until throw_if_stopped throws it.
enum class Seen : unsigned char { nothing, interrupted, halted };
thread_local Seen seen = Seen::nothing;

}  // namespace

void detail::rearm(StopState& s) {
    s.armed = s.check != nullptr || s.halt != nullptr;
    s.countdown = polls_per_look;
}

StopScope::StopScope(const std::function<bool()>& check) : previous_(detail::stop_state.check) {
    detail::stop_state.check = &check;
    detail::rearm(detail::stop_state);
    last_check = Clock::now();
}

StopScope::~StopScope() {
    detail::stop_state.check = previous_;
    detail::rearm(detail::stop_state);
}

HaltScope::HaltScope(const std::atomic<bool>* halt) : previous_(detail::stop_state.halt) {
    detail::stop_state.halt = halt;
    detail::rearm(detail::stop_state);
}

HaltScope::~HaltScope() {
    detail::stop_state.halt = previous_;
    detail::rearm(detail::stop_state);
}

void detail::poll_slow() {
    StopState& s = stop_state;
    s.countdown = polls_per_look;
    if (s.halt != nullptr && s.halt->load(std::memory_order_relaxed)) throw Halted{};
    if (s.check != nullptr && check_due() && (*s.check)()) throw Interrupted{};
}

bool detail::poll_slow_quietly() noexcept {
    try {
        poll_slow();
        return false;
    } catch (const Halted&) {
        seen = Seen::halted;
    } catch (...) {
        // Interrupted; a check that throws anything else is taken as a stop request too.
        seen = Seen::interrupted;
    }
    return true;
}

void throw_if_stopped() {
    const Seen what = std::exchange(seen, Seen::nothing);
    if (what == Seen::halted) throw Halted{};
    if (what == Seen::interrupted) throw Interrupted{};
}

bool stop_requested() {
    const std::function<bool()>* check = detail::stop_state.check;
    return check != nullptr && check_due() && (*check)();
}

}  // namespace korvex
