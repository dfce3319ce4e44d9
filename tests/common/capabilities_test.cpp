#include "common/capabilities.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Capabilities, ParsesWhatIsWellFormedAndSkipsTheRest) {
  struct Case {
    const char* header;
    const char* read_as;
  };
  const Case cases[] = {
      {"", ""},
      {"cancel", "cancel"},
      {" concurrent=8 ,cancel,, approval ", "approval, cancel, concurrent=8"},
      {"Cancel, can cel, =3, x=, y=a b, ok", "ok"},
      {"concurrent=2, concurrent=5", "concurrent=5"},
      {"login-code, clients=v1", "clients=v1, login-code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Capabilities::parse(c.header).str(), c.read_as) << c.header;
  }
}

TEST(Capabilities, NumbersArePositiveWholeNumbersOnly) {
  const Capabilities caps =
      Capabilities::parse("a=8, b=0, c=-1, d=3x, e, f=18446744073709551616, g=1");
  EXPECT_EQ(caps.number("a"), 8U);
  EXPECT_EQ(caps.number("b"), std::nullopt);
  EXPECT_EQ(caps.number("c"), std::nullopt);
  EXPECT_EQ(caps.number("d"), std::nullopt);
  EXPECT_EQ(caps.number("e"), std::nullopt);
  EXPECT_EQ(caps.number("f"), std::nullopt);
  EXPECT_EQ(caps.number("g"), 1U);
  EXPECT_EQ(caps.number("missing"), std::nullopt);
  EXPECT_TRUE(caps.has("e"));
  EXPECT_FALSE(caps.has("missing"));
}

}  // namespace
}  // namespace corvane
