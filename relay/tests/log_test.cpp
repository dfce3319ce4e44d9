#include "relay/ops/log.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

TEST(RelayLog, TimesAreRfc3339UtcWithMilliseconds) {
  struct Case {
    long long epoch_ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798993200123, "2027-01-03T16:20:00.123Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_time(c.epoch_ms), c.text) << c.epoch_ms;
}

TEST(RelayLog, DevicesAreNamedByAShortHashNeverTheName) {
  std::string tag = device_tag("abcdabcdabcdabcd");
  EXPECT_EQ(tag.size(), 12u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tag, device_tag("abcdabcdabcdabcd"));
  EXPECT_NE(tag, device_tag("abcdabcdabcdabce"));
}

}  // namespace
}  // namespace corvane::relay
