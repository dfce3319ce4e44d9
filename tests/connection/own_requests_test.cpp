#include "connection/own_requests.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <vector>

namespace corvane::connection {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class OwnRequestsTest : public ::testing::Test {
 protected:
  // Asks once; the outcome lands in the returned slot when done runs.
  std::shared_ptr<std::optional<Result<Json>>> ask(OwnRequests& own,
                                                   milliseconds timeout = std::chrono::hours(1)) {
    auto outcome = std::make_shared<std::optional<Result<Json>>>();
    own.ask("corvane/login_code", Json(), timeout,
            [outcome](Result<Json> r) { *outcome = std::move(r); });
    return outcome;
  }

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::vector<std::string> sent;
  OwnRequests own{strand, [this](std::string frame) { sent.push_back(std::move(frame)); }};
};

TEST_F(OwnRequestsTest, EachAnswerEndsItsOwnRequest) {
  auto first = ask(own);
  auto second = ask(own);
  auto third = ask(own);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"id":"corvane-agent-1","jsonrpc":"2.0","method":"corvane/login_code"})");
  EXPECT_EQ(sent[2], R"({"id":"corvane-agent-3","jsonrpc":"2.0","method":"corvane/login_code"})");
  // Frames that answer none of them: another id, a number, a request, not JSON.
  for (const char* frame :
       {R"({"jsonrpc":"2.0","id":"corvane-agent-9","result":{}})",
        R"({"jsonrpc":"2.0","id":1,"result":{}})",
        R"({"jsonrpc":"2.0","id":"corvane-agent-1","method":"x"})", R"(corvane-agent-1)"}) {
    EXPECT_FALSE(own.answered(frame)) << frame;
  }
  EXPECT_FALSE(first->has_value());
  EXPECT_TRUE(own.answered(R"({"jsonrpc":"2.0","id":"corvane-agent-2","result":{"code":"c"}})"));
  EXPECT_TRUE(own.answered(
      R"({"jsonrpc":"2.0","id":"corvane-agent-3","error":{"code":-32010,"message":"too many"}})"));
  EXPECT_TRUE(own.answered(R"({"jsonrpc":"2.0","id":"corvane-agent-1","error":7})"));
  ASSERT_TRUE(second->has_value() && (*second)->ok());
  EXPECT_EQ(dump_compact(***second), R"({"code":"c"})");
  EXPECT_EQ((*third)->error(), "The relay refused the request: too many");
  EXPECT_EQ((*first)->error(), "The relay refused the request");
  EXPECT_FALSE(own.answered(R"({"jsonrpc":"2.0","id":"corvane-agent-2","result":{}})"))
      << "answered once";
}

TEST_F(OwnRequestsTest, NoAnswerInTimeOrAnEndedConnectionEndsTheRequest) {
  auto late = ask(own, milliseconds(1));
  auto kept = ask(own);
  io.run_one();  // the first timer
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ((*late)->error(), "The relay did not answer in time");
  EXPECT_FALSE(own.answered(R"({"jsonrpc":"2.0","id":"corvane-agent-1","result":{}})"));
  EXPECT_FALSE(kept->has_value());
  own.end();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->error(), "The connection to the relay ended before it answered");
  // A table destroyed with a request pending ends it too, and its timer finds nothing.
  std::optional<Result<Json>> gone;
  {
    OwnRequests brief(strand, [](std::string) {});
    brief.ask("corvane/login_code", Json(), milliseconds(1),
              [&gone](Result<Json> r) { gone = std::move(r); });
  }
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->error(), "The connection to the relay ended before it answered");
  io.run();
}

}  // namespace
}  // namespace corvane::connection
