#include <gtest/gtest.h>

#include <chrono>

#include "common/timestamp.h"

namespace corvane {
namespace {

using namespace std::chrono;

TEST(FormatTimestamp, FewestExactFractionDigits) {
  const sys_time<nanoseconds> base = sys_days{2025y / January / 31} + 9h + 15min + 2s;
  struct Case {
    sys_time<nanoseconds> time;
    const char* text;
  };
  const Case cases[] = {
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00+00:00"},
      {base, "2025-01-31T09:15:02+00:00"},
      {base + 250ms, "2025-01-31T09:15:02.250+00:00"},
      {base + 1ms, "2025-01-31T09:15:02.001+00:00"},
      {base + 1us, "2025-01-31T09:15:02.000001+00:00"},
      {base + 318402us, "2025-01-31T09:15:02.318402+00:00"},
      {base + 1ns, "2025-01-31T09:15:02.000000001+00:00"},
      {base + 123456789ns, "2025-01-31T09:15:02.123456789+00:00"},
      {base + 999999999ns, "2025-01-31T09:15:02.999999999+00:00"},
      {sys_time<nanoseconds>{} - 1ns, "1969-12-31T23:59:59.999999999+00:00"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_timestamp(system_clock::time_point(c.time)), c.text);
  }
}

}  // namespace
}  // namespace corvane
