#include "relay/mcp/mcp_messages.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

// Standard base64 of a PNG signature and an IHDR chunk announcing width x height.
std::string png_base64(std::uint32_t width, std::uint32_t height) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  bytes += std::string("\x08\x06\0\0\0", 5);
  bytes += "rest";
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
                       kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

Json text_result(const std::string& text, bool is_error = false) {
  return Json{
      {"jsonrpc", "2.0"},
      {"id", 5},
      {"result",
       {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}}}};
}

TEST(RelayScreenshot, DataUrlBecomesImageItemWithCaption) {
  std::string b64 = png_base64(1920, 1080);
  auto rewritten = rewrite_screenshot_response(text_result("data:image/png;base64," + b64));
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(dump_compact(*rewritten),
            "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"data\":\"" + b64 +
                "\",\"mimeType\":\"image/png\",\"type\":\"image\"},{\"text\":\"Screenshot "
                "1920\u00d71080 PNG\",\"type\":\"text\"}],\"isError\":false}}");
}

TEST(RelayScreenshot, LeavesEverythingElseAlone) {
  std::string b64 = png_base64(4, 3);
  const Json cases[] = {
      text_result("data:image/png;base64," + b64, /*is_error=*/true),
      text_result("Error: No screens found"),
      text_result("data:image/jpeg;base64," + b64),
      text_result("data:image/png;base64,AAAA"),
      text_result("data:image/png;base64," + b64.substr(0, 40) + "!!!!"),
      text_result("data:image/png;base64," + png_base64(0, 3)),
      Json{{"jsonrpc", "2.0"},
           {"id", 5},
           {"error", {{"code", -32000}, {"message", "device is offline"}}}},
      Json{{"jsonrpc", "2.0"}, {"id", 5}, {"result", {{"content", "x"}}}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(rewrite_screenshot_response(c).has_value()) << dump_compact(c);
}

TEST(RelayScreenshot, PngSize) {
  auto size = png_size_from_base64(png_base64(7, 65536));
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->first, 7u);
  EXPECT_EQ(size->second, 65536u);
  EXPECT_FALSE(png_size_from_base64("").has_value());
}

TEST(RelayScreenshot, OnlyScreenshotCallsAreRewritten) {
  EXPECT_TRUE(is_screenshot_call(
      parse_json_strict(R"({"id":1,"method":"tools/call","params":{"name":"screenshot"}})")
          .value()));
  EXPECT_FALSE(is_screenshot_call(
      parse_json_strict(R"({"id":1,"method":"tools/call","params":{"name":"read_file"}})")
          .value()));
  EXPECT_FALSE(is_screenshot_call(parse_json_strict(R"({"id":1,"method":"tools/list"})").value()));
  EXPECT_FALSE(is_screenshot_call(parse_json_strict(R"({"id":1,"method":"tools/call"})").value()));
}

TEST(RelayClientBody, Classification) {
  struct Case {
    const char* body;
    int kind;  // 0 request, 1 notification, 2 response, -1 refused
    int code;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", 0, 0},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})", 0, 0},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 1, 0},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", 2, 0},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})", 2, 0},
      {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", -1, -32600},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"tools/list"})", -1, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", -1, -32600},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", -1, -32600},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})", -1, -32600},
      {R"({"jsonrpc":"2.0"})", -1, -32600},
      {R"("text")", -1, -32600},
      {R"({"id":1,"method":"x"} trailing)", -1, -32700},
      {"", -1, -32700},
  };
  for (const auto& c : cases) {
    auto result = classify_client_body(c.body);
    if (c.kind < 0) {
      ASSERT_TRUE(std::holds_alternative<BodyRefusal>(result)) << c.body;
      EXPECT_EQ(std::get<BodyRefusal>(result).code, c.code) << c.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<ClientMessage>(result)) << c.body;
      EXPECT_EQ(static_cast<int>(std::get<ClientMessage>(result).kind), c.kind) << c.body;
    }
  }
}

TEST(RelayClientBody, ResponseTexts) {
  EXPECT_EQ(error_reply_text(R"("x")", kDeviceOffline),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"device is offline"}})");
  EXPECT_EQ(
      error_reply_text("1180591620717411303424", kSessionNotFound),
      R"({"jsonrpc":"2.0","id":1180591620717411303424,"error":{"code":-32006,"message":"Session not found"}})");
  EXPECT_EQ(result_reply_text("7", "{}"), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

}  // namespace
}  // namespace corvane::relay
