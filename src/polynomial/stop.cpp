#include "polynomial/stop.hpp"

#include <chrono>

namespace korvex {

namespace {

using Clock = std::chrono::steady_clock;
// How often the check itself runs, at most.
constexpr auto check_interval = std::chrono::milliseconds(2);
// Polls between two looks at the clock.
constexpr std::uint32_t polls_per_look = 64;

thread_local Clock::time_point last_check{};

}  // namespace

StopScope::StopScope(const std::function<bool()>& check) : previous_(detail::stop_state.check) {
    detail::stop_state.check = &check;
    detail::stop_state.countdown = polls_per_look;
    last_check = Clock::now();
}

StopScope::~StopScope() { detail::stop_state.check = previous_; }

void detail::poll_slow() {
    stop_state.countdown = polls_per_look;
    const Clock::time_point now = Clock::now();
    if (now - last_check < check_interval) return;
    last_check = now;
    if ((*stop_state.check)()) throw Interrupted{};
}

}  // namespace korvex
