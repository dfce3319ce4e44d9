#pragma once

#include <chrono>

namespace corvane::relay {

// Every timing rule of the relay takes the current time as an argument, so that tests drive it
// with made-up time points instead of sleeping.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace corvane::relay
