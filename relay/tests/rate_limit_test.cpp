#include "relay/http/rate_limit.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

using std::chrono::seconds;

TEST(RelayRateLimit, BurstThenRefill) {
  RateLimiter limiter(3, 60);  // one token a second
  TimePoint t0{};
  EXPECT_TRUE(limiter.take("a", t0));
  EXPECT_TRUE(limiter.take("a", t0));
  EXPECT_TRUE(limiter.take("a", t0));
  EXPECT_FALSE(limiter.take("a", t0));
  EXPECT_TRUE(limiter.exhausted("a", t0));
  EXPECT_TRUE(limiter.take("b", t0)) << "other addresses are unaffected";
  EXPECT_TRUE(limiter.take("a", t0 + seconds(1)));
  EXPECT_FALSE(limiter.take("a", t0 + seconds(1)));
  // Refill never exceeds the burst.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.take("a", t0 + seconds(100)));
  EXPECT_FALSE(limiter.take("a", t0 + seconds(100)));
}

TEST(RelayRateLimit, ExhaustedTakesNothing) {
  RateLimiter limiter(1, 0);
  TimePoint t0{};
  EXPECT_FALSE(limiter.exhausted("a", t0));
  EXPECT_FALSE(limiter.exhausted("a", t0));
  EXPECT_TRUE(limiter.take("a", t0));
  EXPECT_TRUE(limiter.exhausted("a", t0 + seconds(1000)));
}

TEST(RelayRateLimit, TableStaysBounded) {
  RateLimiter limiter(2, 60, 4);
  TimePoint t0{};
  for (int i = 0; i < 100; ++i) {
    limiter.take(std::to_string(i), t0 + seconds(i));
    EXPECT_LE(limiter.size(), 4u);
  }
  // A recent client that emptied its bucket is still remembered.
  RateLimiter small(1, 0, 2);
  EXPECT_TRUE(small.take("x", t0));
  EXPECT_TRUE(small.take("y", t0 + seconds(1)));
  EXPECT_TRUE(small.take("z", t0 + seconds(2)));  // evicts the oldest, x
  EXPECT_FALSE(small.take("z", t0 + seconds(3)));
  EXPECT_FALSE(small.take("y", t0 + seconds(3)));
}

}  // namespace
}  // namespace corvane::relay
