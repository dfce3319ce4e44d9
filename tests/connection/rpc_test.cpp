#include <gtest/gtest.h>

#include "connection/rpc.h"

namespace corvane::connection {
namespace {

TEST(DecodeRequest, KeepsTheIdExactly) {
  for (const char* id :
       {"1", "\"1\"", "null", "{\"a\":[1]}", "[1,2]", "-5", "1.5", "18446744073709551615"}) {
    const std::string text = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"m"})";
    auto request = decode_request(text);
    ASSERT_TRUE(request.ok()) << text << ": " << request.error();
    EXPECT_EQ(dump_compact(request->id), id);
    EXPECT_EQ(request->method, "m");
    EXPECT_EQ(request->jsonrpc, "2.0");
    EXPECT_FALSE(request->params.has_value());
  }
}

TEST(DecodeRequest, OptionalMembers) {
  auto bare = decode_request(R"({"id":1,"method":"initialize"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->jsonrpc.has_value());
  EXPECT_FALSE(bare->params.has_value());

  auto with =
      decode_request(R"({"id":1,"method":"x","params":{"a":1},"jsonrpc":null,"extra":[{}]})");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(dump_compact(*with->params), R"({"a":1})");
  EXPECT_FALSE(with->jsonrpc.has_value());

  auto null_params = decode_request(R"({"id":1,"method":"x","params":null,"jsonrpc":"1.0"})");
  ASSERT_TRUE(null_params.ok());
  EXPECT_FALSE(null_params->params.has_value());
  EXPECT_EQ(null_params->jsonrpc, "1.0");
}

TEST(DecodeRequest, Rejections) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"no method", R"({"id":1})"},
      {"method not a string", R"({"id":1,"method":7})"},
      {"jsonrpc not a string", R"({"id":1,"method":"m","jsonrpc":2})"},
      {"repeated id", R"({"id":1,"id":2,"method":"m"})"},
      {"batch", R"([{"id":1,"method":"m"},{"id":2,"method":"m"}])"},
      {"trailing text", R"({"id":1,"method":"m"}x)"},
      {"not json", "hello"},
      {"string", R"("x")"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_request(c.text).ok()) << c.name;
  }
}

TEST(DecodeRequest, PositionalFourElementForm) {
  auto request = decode_request(R"([7,"tools/list",null,"2.0"])");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request->id, 7);
  EXPECT_EQ(request->method, "tools/list");
}

TEST(Responses, ExactBytes) {
  EXPECT_EQ(ok_response(7, Json{{"tools", Json::array()}}),
            R"({"jsonrpc":"2.0","id":7,"result":{"tools":[]}})");
  EXPECT_EQ(ok_response(nullptr, Json{{"b", 1}, {"a", "é"}}),
            R"({"jsonrpc":"2.0","id":null,"result":{"a":"é","b":1}})");
  EXPECT_EQ(
      err_response("x", -32601, "Method not found: ping"),
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found: ping"}})");
  EXPECT_EQ(
      err_response(1, -32601, "quote \" and \\ and \n"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"quote \" and \\ and \n"}})");
  EXPECT_EQ(ok_response_raw(Json{{"k", 1}}, R"({"x":true})"),
            R"({"jsonrpc":"2.0","id":{"k":1},"result":{"x":true}})");
}

}  // namespace
}  // namespace corvane::connection
