#pragma once

#include <chrono>
#include <string>

namespace corvane {

// RFC 3339 UTC with "+00:00" (never "Z") and the fewest of 0, 3, 6 or 9 fraction digits that
// show the time's nanoseconds exactly, e.g. "2025-01-31T09:15:02.318402+00:00".
std::string format_timestamp(std::chrono::system_clock::time_point time);

}  // namespace corvane
