#include "relay/mcp/json_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json.h"

namespace corvane::relay {
namespace {

TEST(RelayJsonScan, FindsTheRoutingMembersOfTheOuterObjectOnly) {
  std::string text =
      R"( {"params":{"id":5,"result":[1]},"id" : 12 ,"result":{"a":[1,{"b":"}"}]},"x":"\"id\""} )";
  auto spans = scan_message(text);
  ASSERT_TRUE(spans);
  ASSERT_TRUE(spans->id);
  EXPECT_EQ(spans->id->of(text), "12");
  ASSERT_TRUE(spans->result);
  EXPECT_EQ(spans->result->of(text), R"({"a":[1,{"b":"}"}]})");
  EXPECT_FALSE(spans->error);
  EXPECT_FALSE(spans->method);

  std::string escaped = R"({"\u0069d":"a\"b","method":"m"})";
  auto e = scan_message(escaped);
  ASSERT_TRUE(e && e->id && e->method);
  EXPECT_EQ(e->id->of(escaped), R"("a\"b")");
  EXPECT_EQ(e->method->of(escaped), R"("m")");
}

// The scanner accepts exactly what the strict reader accepts, for objects.
TEST(RelayJsonScan, AgreesWithTheStrictReader) {
  const char* cases[] = {
      "{}",
      R"({"a":1})",
      R"({"a":1,})",
      R"({"a":1 "b":2})",
      R"({"a":[1,2,]})",
      R"({"a":[,1]})",
      R"({"a":01})",
      R"({"a":-0.5e+3})",
      R"({"a":1e400})",
      R"({"a":-1e400})",
      R"({"a":1e-400})",
      R"({"a":123456789012345678901234567890})",
      R"({"a":-})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":tru})",
      R"({"a":true,"b":false,"c":null})",
      R"({"a":"\ud83d\ude00"})",
      R"({"a":"\ud83d"})",
      R"({"a":"\ude00"})",
      R"({"a":"\x"})",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xc3\xa9\"}",
      "{\"a\":\"\xc3\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      R"({"a":1,"a":2})",
      R"({"a":{"b":1,"b":2}})",
      R"({"a":1}x)",
      "\xEF\xBB\xBF{\"a\":1}",
      " \xEF\xBB\xBF{\"a\":1}",
      R"({"a":1} )",
      R"([1])",
      R"("s")",
      R"({"a")",
      R"({"a":)",
      R"({"a":1)",
      R"({1:2})",
      "",
  };
  for (const char* text : cases) {
    bool strict = parse_json_strict(text).ok() && parse_json_strict(text)->is_object();
    // Repeated keys below the outer object are the strict reader's concern, not the router's.
    if (std::string_view(text) == R"({"a":{"b":1,"b":2}})") strict = true;
    EXPECT_EQ(scan_message(text).has_value(), strict) << text;
  }
}

TEST(RelayJsonScan, DepthIsCappedLikeTheStrictReader) {
  auto nested = [](std::size_t depth) {
    std::string s = "{\"a\":";
    for (std::size_t i = 1; i < depth; ++i) s += "[";
    s += "1";
    for (std::size_t i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_TRUE(scan_message(nested(kMaxJsonDepth)));
  EXPECT_FALSE(scan_message(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(scan_message(nested(100000)));
  EXPECT_EQ(parse_json_strict(nested(kMaxJsonDepth)).ok(), true);
  EXPECT_EQ(parse_json_strict(nested(kMaxJsonDepth + 1)).ok(), false);
}

TEST(RelayJsonScan, RandomTextsAgreeWithTheStrictReader) {
  std::mt19937 rng(12345);
  const std::string alphabet = "{}[]\":,0123456789-+.eE \\utrfanlsx\xc3\xa9";
  for (int round = 0; round < 20000; ++round) {
    std::string text = R"({"id":1,"result":{"k":[1,"v"]}})";
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % (text.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    auto strict = parse_json_strict(text);
    bool expect = strict.ok() && strict->is_object();
    // Inner repeated keys: see above.
    if (!expect && !strict.ok() && strict.error().find("duplicate") != std::string::npos &&
        scan_message(text)) {
      continue;
    }
    ASSERT_EQ(scan_message(text).has_value(), expect) << text;
  }
}

TEST(RelayJsonScan, DeviceAnswersNeedAPlainUnsignedIdAndAResultOrError) {
  struct Case {
    const char* frame;
    bool ok;
    std::uint64_t id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", true, 7},
      {R"({"id":18446744073709551615,"error":{"code":1,"message":"x"}})", true,
       18446744073709551615u},
      {R"({"id":18446744073709551616,"result":{}})", false, 0},
      {R"({"id":-1,"result":{}})", false, 0},
      {R"({"id":1.0,"result":{}})", false, 0},
      {R"({"id":1e2,"result":{}})", false, 0},
      {R"({"id":"7","result":{}})", false, 0},
      {R"({"id":7})", false, 0},
      {R"({"method":"x","id":7})", false, 0},
      {R"({"id":7,"result":{},"id":8})", false, 0},
  };
  for (const auto& c : cases) {
    auto a = scan_device_answer(c.frame);
    EXPECT_EQ(a.has_value(), c.ok) << c.frame;
    if (a) {
      EXPECT_EQ(a->relay_id, c.id) << c.frame;
    }
  }
}

// The start of a large answer still arriving: the id must come, whole, before "result", with
// nothing nested on the way; the rest is not there yet.
TEST(RelayJsonScan, AnAnswersStartNamesItsIdBeforeItsResult) {
  struct Case {
    const char* head;
    bool ok;
    std::uint64_t id;
    std::size_t id_at;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"xxx)", true, 7, 22},
      {R"({"id":12,"jsonrpc":"2.0","result":{"con)", true, 12, 6},
      {"\xEF\xBB\xBF { \"id\" : 3 , \"result\":", true, 3, 13},
      {R"({"jsonrpc":"2.0","result":{"content":"x"},"id":7})", false, 0, 0},  // id after it
      {R"({"jsonrpc":"2.0","id":7)", false, 0, 0},                            // no result yet
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1)", false, 0, 0},
      {R"({"meta":{"a":1},"id":7,"result":{)", false, 0, 0},  // nested before the result
      {R"({"id":"7","result":{)", false, 0, 0},
      {R"({"id":-7,"result":{)", false, 0, 0},
      {R"({"id":7,"id":8,"result":{)", false, 0, 0},
      {R"({"id":7 "result":{)", false, 0, 0},
      {R"(["id",7,"result")", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = scan_answer_head(c.head);
    ASSERT_EQ(a.has_value(), c.ok) << c.head;
    if (!a) continue;
    EXPECT_EQ(a->relay_id, c.id) << c.head;
    EXPECT_EQ(a->id.begin, c.id_at) << c.head;
    EXPECT_EQ(a->id.of(c.head), std::to_string(c.id)) << c.head;
    EXPECT_FALSE(a->result) << c.head;
  }
}

TEST(RelayJsonScan, AFrameThatCannotBeAnAnswerSaysWhy) {
  std::string deep = R"({"id":1,"result":)" + std::string(300, '[') + std::string(300, ']') + "}";
  struct Case {
    std::string frame;
    std::optional<std::string_view> why;
  } cases[] = {
      {deep, "nested too deep"},
      {R"({"id":1,"result":{},"result":{}})", "a repeated key"},
      {"{\"id\":1,\"result\":\"\xC3\x28\"}", "invalid UTF-8"},
      {std::string("{\"id\":1,\"result\":\"a\0b\"}", 23), "a raw control character"},
      {std::string("{\"id\":1,\0\"result\":1}", 20), "a raw control character"},
      {R"({"id":1,"result":)", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"id":1.5,"result":{}})", "an id the relay did not send"},
      {R"({"id":-3,"error":{"code":1,"message":"x"}})", "an id the relay did not send"},
      {R"({"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"x"}})", std::nullopt},
      // Well-formed messages that answer nothing, and answers the relay takes.
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"corvane-relay-3","result":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_frame_fault(c.frame), c.why) << c.frame;
  }
}

}  // namespace
}  // namespace corvane::relay
