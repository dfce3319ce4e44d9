#include "connection/approval.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <thread>

#include "support/recording_app_handle.h"

namespace corvane::connection {
namespace {

namespace asio = boost::asio;

// A shell whose owner answers the question from another thread, or never.
class AskingHandle final : public testing::RecordingAppHandle {
 public:
  void ask_approval(ApprovalPrompt prompt, std::function<void(bool)> done) override {
    prompts.push_back(prompt);
    if (answer) {
      std::thread([done = std::move(done), a = *answer] { done(a); }).join();
    } else {
      kept = std::move(done);
    }
  }
  std::optional<bool> answer;
  std::vector<ApprovalPrompt> prompts;
  std::function<void(bool)> kept;
};

RpcRequest approval_request(Json params) {
  return RpcRequest{Json("corvane-relay-1"), std::string(kApproveClientMethod), std::move(params),
                    "2.0"};
}

const Json kParams = {{"client_name", "Test Client"},
                      {"client_site", "client.example"},
                      {"code", "ABC-234"},
                      {"timeout_seconds", 1}};

asio::awaitable<std::string> answer_text(RpcRequest request, AppHandle& handle) {
  Reply reply = co_await approve_client(std::move(request), handle);
  co_return std::move(reply).str();
}

std::string run(RpcRequest request, AppHandle& handle) {
  asio::io_context io;
  std::optional<std::string> out;
  asio::co_spawn(io, answer_text(std::move(request), handle),
                 [&](const std::exception_ptr&, std::string text) { out = std::move(text); });
  io.run();
  return out.value_or("");
}

TEST(ApproveClientTest, TheOwnersAnswerGoesBack) {
  AskingHandle handle;
  handle.answer = true;
  EXPECT_EQ(run(approval_request(kParams), handle),
            R"({"jsonrpc":"2.0","id":"corvane-relay-1","result":{"allowed":true}})");
  ASSERT_EQ(handle.prompts.size(), 1u);
  EXPECT_EQ(handle.prompts[0].client_name, "Test Client");
  EXPECT_EQ(handle.prompts[0].client_site, "client.example");
  EXPECT_EQ(handle.prompts[0].code, "ABC-234");
  EXPECT_EQ(handle.prompts[0].timeout, std::chrono::seconds(1));
  handle.answer = false;
  EXPECT_EQ(run(approval_request(kParams), handle),
            R"({"jsonrpc":"2.0","id":"corvane-relay-1","result":{"allowed":false}})");
}

TEST(ApproveClientTest, NoAnswerInTimeIsADenialAndALateYesChangesNothing) {
  AskingHandle handle;
  EXPECT_EQ(run(approval_request(kParams), handle),
            R"({"jsonrpc":"2.0","id":"corvane-relay-1","result":{"allowed":false}})");
  ASSERT_TRUE(handle.kept);
  handle.kept(true);  // after the request (and its executor) is gone: dropped
}

TEST(ApproveClientTest, AShellThatCannotAskDenies) {
  testing::RecordingAppHandle plain;
  EXPECT_EQ(run(approval_request(kParams), plain),
            R"({"jsonrpc":"2.0","id":"corvane-relay-1","result":{"allowed":false}})");
}

TEST(ApproveClientTest, MalformedQuestionsAreNeverShown) {
  AskingHandle handle;
  handle.answer = true;
  std::vector<Json> bad;
  for (const char* key : {"client_name", "client_site", "code", "timeout_seconds"}) {
    Json p = kParams;
    p.erase(key);
    bad.push_back(p);
    p[key] = 5;
    if (std::string_view(key) == "timeout_seconds") p[key] = "300";
    bad.push_back(p);
  }
  Json p = kParams;
  p["timeout_seconds"] = 0;
  bad.push_back(p);
  p["timeout_seconds"] = 100000;
  bad.push_back(p);
  p = kParams;
  p["client_name"] = std::string(201, 'n');
  bad.push_back(p);
  bad.push_back(Json::array());
  for (const Json& params : bad) {
    std::string answer = run(approval_request(params), handle);
    EXPECT_NE(answer.find("-32602"), std::string::npos) << params.dump();
  }
  EXPECT_NE(run(RpcRequest{Json(1), std::string(kApproveClientMethod), std::nullopt, "2.0"}, handle)
                .find("-32602"),
            std::string::npos);
  EXPECT_TRUE(handle.prompts.empty());
}

}  // namespace
}  // namespace corvane::connection
