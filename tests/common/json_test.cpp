#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "common/json.h"

namespace corvane {
namespace {

TEST(StrictJson, AcceptsOneValueWithTrailingWhiteSpace) {
  for (const char* text : {"{}", " [1,2] ", "\"x\"\n\t", "null", "{\"a\":{\"b\":[{\"c\":1}]}}"}) {
    EXPECT_TRUE(parse_json_strict(text).ok()) << text;
  }
}

TEST(StrictJson, RejectsMalformedText) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"trailing text", "{} x"},
      {"two values", "{}{}"},
      {"repeated key", R"({"a":1,"a":2})"},
      {"repeated key nested", R"({"a":{"b":1,"b":1}})"},
      {"repeated key in array element", R"([{"k":1,"k":1}])"},
      {"invalid utf-8 in string", "\"\xC3\x28\""},
      {"lone surrogate byte sequence", "\"\xED\xA0\x80\""},
      {"comment", "{} // no"},
      {"unterminated", "{\"a\":"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_json_strict(c.text).ok()) << c.name;
  }
}

TEST(StrictJson, NestingStopsAtTheDepthCap) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json_strict(nested(256, '[', ']')).ok());
  auto deeper = parse_json_strict(nested(257, '[', ']'));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error(), "JSON nested deeper than 256 levels");
  // Objects count the same way, and a million levels fail fast instead of exhausting the stack.
  std::string objects;
  for (int i = 0; i < 257; ++i) objects += "{\"a\":";
  objects += "1" + std::string(257, '}');
  EXPECT_FALSE(parse_json_strict(objects).ok());
  EXPECT_FALSE(parse_json_strict(nested(1'000'000, '[', ']')).ok());
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
  auto parsed = parse_json_strict(R"([{"k":1},{"k":2}])");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)[1]["k"], 2);
}

TEST(JsonWriter, ObjectsComeOutInKeyOrderAndNonAsciiAsIs) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = "é — \"q\"\n";
  EXPECT_EQ(dump_compact(v), "{\"alpha\":\"é — \\\"q\\\"\\n\",\"zeta\":1}");
}

TEST(JsonWriter, FloatsUseTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {1.25, "1.25"},
      {static_cast<double>(1.1F), "1.100000023841858"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_compact(Json(c.value)), c.text);
  }
}

TEST(JsonWriter, NumbersIgnoreACommaDecimalLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old != nullptr ? old : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
    GTEST_SKIP() << "no comma-decimal locale installed";
  }
  EXPECT_EQ(dump_compact(Json(1.25)), "1.25");
  auto parsed = parse_json_strict("[2.5]");
  ASSERT_TRUE(parsed.ok());
  EXPECT_DOUBLE_EQ((*parsed)[0].get<double>(), 2.5);
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndNoTrailingNewline) {
  Json v = {{"a", Json::array()}, {"b", Json::object()}, {"c", {1}}};
  EXPECT_EQ(dump_pretty(v), "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1\n  ]\n}");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(dump_compact(Json(std::string("a\xFF"
                                          "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace corvane
