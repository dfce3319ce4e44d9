#include <gtest/gtest.h>

#include "common/utf8.h"

namespace corvane {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text that is longer than eight bytes", true},
      {"\xC3\xA9", true},
      {"\xE2\x80\x94", true},
      {"\xF0\x9F\x94\x97", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x80", false},          // truncated
      {"abc\xFF", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
  EXPECT_EQ(utf8_prefix("ab\xE2\x80\x94", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xE2\x80\x94", 5), "ab\xE2\x80\x94");
  EXPECT_EQ(utf8_length("a\xC3\xA9\xF0\x9F\x94\x97"), 3U);
}

}  // namespace
}  // namespace corvane
