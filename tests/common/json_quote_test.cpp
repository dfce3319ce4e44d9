#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json.h"

namespace corvane {
namespace {

// quote_json has its own scanner for speed; the library's writer is the reference.
std::string reference(const std::string& text) { return dump_compact(Json(text)); }

TEST(QuoteJson, MatchesTheLibraryWriterOnTrickyStrings) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  const std::string cases[] = {
      "",
      "plain ascii text that is longer than one word of eight bytes",
      "\"quoted\" and \\backslashed\\",
      all_controls,
      std::string("nul\0inside", 10),
      "\x7F delete is written as is",
      "line\nbreaks\r\nand\ttabs\fand\bbackspace",
      "é — “typographic” … 日本語 😀",
      "\xE2\x80\xA8 line and paragraph \xE2\x80\xA9 separators",
      "\xFF",
      "\xC3\x28 invalid second byte",
      "\xC0\xAF overlong slash",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above U+10FFFF",
      "\xE2\x82 truncated in the middle",
      "truncated at the end \xF0\x9F\x98",
      "\xF0\x9F\x98\x22 broken by a quote",
      "\xE2\x28\xA1 two invalid",
      "\x80\x80\x80 lone continuations",
      "1234567\xC3\xA9 non-ASCII at a word edge",
      "12345678\"",
      "abcdefg\x01",
      "\xEF\xBF\xBD already a replacement character",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(quote_json(text), reference(text)) << reference(text);
  }
}

TEST(QuoteJson, MatchesTheLibraryWriterOnRandomBytes) {
  std::mt19937 random(20261221);
  // Bytes drawn mostly from the interesting ones, so escapes and broken sequences are dense.
  const std::string alphabet =
      std::string("ab\"\\\n\x01\x1F\x7F\x80\xBF\xC2\xC3\xE0\xE2\xED\xF0\xF4\xFF ") +
      "\xA0\x9F\x90\x8F";
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length = random() % 100;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text.push_back(round % 2 == 0 ? alphabet[random() % alphabet.size()]
                                    : static_cast<char>(random() & 0xFF));
    }
    ASSERT_EQ(quote_json(text), reference(text)) << "round " << round;
  }
}

TEST(QuoteJson, AppendsAfterExistingText) {
  std::string out = "prefix:";
  append_quoted_json(out, "a\"b");
  EXPECT_EQ(out, "prefix:\"a\\\"b\"");
}

}  // namespace
}  // namespace corvane
