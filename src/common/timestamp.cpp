#include "common/timestamp.h"

#include <cstdio>

namespace corvane {

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  const auto day = floor<days>(since_epoch);
  const auto second = floor<seconds>(since_epoch - day);
  const long long nanos = (since_epoch - day - second).count();
  const year_month_day date{sys_days{day}};
  const hh_mm_ss clock{second};

  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                        static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buffer, sizeof buffer, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(buffer, sizeof buffer, ".%09lld", nanos);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace corvane
