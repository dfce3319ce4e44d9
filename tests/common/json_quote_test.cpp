#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// Each maximal invalid subsequence becomes one U+FFFD, the way WHATWG and most standard libraries
// decode.
TEST(QuoteJson, ReplacesEachMaximalInvalidSubsequenceOnce) {
  EXPECT_EQ(quote_json("ok"), "\"ok\"");
  EXPECT_EQ(quote_json("a\xFF"
                       "b"),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // A truncated three-byte sequence is one replacement, then the next byte stands on its own.
  EXPECT_EQ(quote_json("\xE2\x80z"), "\"\xEF\xBF\xBDz\"");
  EXPECT_EQ(quote_json("\xC0\xAF"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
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

// The inside of the library's string literal for text: Escape::Once.
std::string inside(const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); }

std::string reference_at(const std::string& text, Escape level) {
  switch (level) {
    case Escape::None:
      return text;
    case Escape::Once:
      return inside(reference(text));
    case Escape::Twice:
      return inside(reference(inside(reference(text))));
  }
  return {};
}

// Every byte that matters at some level, and the broken sequences, densely.
std::string random_text(std::mt19937& random, std::size_t length, bool any_byte) {
  const std::string alphabet =
      std::string("ab\"\\\n\t\x01\x1F\x7F\x80\xBF\xC2\xC3\xE0\xE2\xED\xF0\xF4\xFF ") +
      "\xA0\x9F\x90\x8F\x82\xAC" + std::string(1, '\0');
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text.push_back(any_byte ? static_cast<char>(random() & 0xFF)
                            : alphabet[random() % alphabet.size()]);
  }
  return text;
}

// Escapes in steps of random room, as the writer of a large answer does.
std::string escape_in_steps(const std::string& text, Escape level, std::mt19937& random) {
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    // Below and above the room a block dense with escapes needs to be escaped in one go.
    const std::size_t room = kEscapeSlack + random() % 200;
    std::string slice(room, '?');
    const EscapeStep step = escape_into(text, from, level, slice.data(), room);
    EXPECT_LE(step.written, room);
    from += step.consumed;
    out.append(slice, 0, step.written);
  }
  return out;
}

TEST(EscapeLevels, EachLevelMatchesTheLibraryWriterAppliedThatOften) {
  std::mt19937 random(17);
  for (int round = 0; round < 6000; ++round) {
    // Long enough for the 16- and 8-byte blocks, with clean runs between the hits.
    std::string text = random_text(random, random() % 120, round % 3 == 0);
    if (round % 2 == 1) text.insert(random() % (text.size() + 1), "a clean run of ascii text ");
    for (const Escape level : {Escape::None, Escape::Once, Escape::Twice}) {
      const std::string expected = reference_at(text, level);
      ASSERT_EQ(escaped_size(text, level), expected.size()) << "round " << round;
      ASSERT_EQ(escape_in_steps(text, level, random), expected) << "round " << round;
    }
  }
}

TEST(EscapeLevels, TwiceWritesTheEscapesOfTheEscapes) {
  const struct {
    std::string text;
    std::string twice;
  } cases[] = {
      {"\"", R"(\\\")"},      {"\\", R"(\\\\)"},        {"\n", R"(\\n)"},
      {"\x01", R"(\\u0001)"}, {"\xFF", "\xEF\xBF\xBD"}, {"\xE2\x80\xA6", "\xE2\x80\xA6"},
  };
  std::mt19937 random(1);
  for (const auto& c : cases) {
    EXPECT_EQ(escape_in_steps(c.text, Escape::Twice, random), c.twice);
    EXPECT_EQ(reference_at(c.text, Escape::Twice), c.twice);
  }
}

TEST(PiecedText, SlicesOfAnySizeMakeTheWholeText) {
  std::mt19937 random(99);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::string> pieces;
    std::vector<Escape> levels;
    std::string expected;
    PiecedText pieced;
    const std::size_t count = random() % 6;
    for (std::size_t k = 0; k < count; ++k) {
      pieces.push_back(random_text(random, random() % 300, round % 2 == 0));
      levels.push_back(static_cast<Escape>(random() % 3));
    }
    for (std::size_t k = 0; k < count; ++k) {
      pieced.add(pieces[k], levels[k]);
      expected += reference_at(pieces[k], levels[k]);
    }
    ASSERT_EQ(pieced.size(), expected.size());
    ASSERT_EQ(pieced.str(), expected);
    std::string sliced;
    for (;;) {
      const std::size_t room = kEscapeSlack + random() % 200;
      std::string slice(room, '?');
      const std::size_t n = pieced.fill(slice.data(), room);
      if (n == 0) break;
      sliced.append(slice, 0, n);
    }
    ASSERT_EQ(sliced, expected) << "round " << round;
  }
}

TEST(QuoteJson, AppendsAfterExistingText) {
  std::string out = "prefix:";
  append_quoted_json(out, "a\"b");
  EXPECT_EQ(out, "prefix:\"a\\\"b\"");
}

}  // namespace
}  // namespace corvane
