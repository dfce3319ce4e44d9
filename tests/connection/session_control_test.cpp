#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <vector>

#include "connection/session_control.h"

namespace corvane::connection {
namespace {

namespace asio = boost::asio;

// What an operation saw: nothing yet, no session, or the session's generation.
struct Seen {
  std::optional<std::uint64_t> generation;
  bool ran = false;
};

SessionControl::Operation record(Seen& seen) {
  return [&seen](SessionState* session) {
    seen.ran = true;
    if (session != nullptr) seen.generation = session->generation;
  };
}

struct SessionControlTest : ::testing::Test {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  SessionControl control;
  int changes = 0;

  void attach(SessionState& session) {
    control.attach(strand, session, [this] { ++changes; });
  }
};

TEST_F(SessionControlTest, WithoutALiveSessionTheOperationGetsNullAtOnce) {
  Seen seen;
  control.post(0, record(seen));
  EXPECT_TRUE(seen.ran);
  EXPECT_FALSE(seen.generation);
}

TEST_F(SessionControlTest, OperationsRunOnTheStrandThenReportTheChange) {
  SessionState session;
  attach(session);
  EXPECT_EQ(session.generation, 1U);
  Seen seen;
  control.post(0, record(seen));
  EXPECT_FALSE(seen.ran);  // not before the connection's strand runs it
  io.run();
  EXPECT_EQ(seen.generation, 1U);
  EXPECT_EQ(changes, 1);
}

TEST_F(SessionControlTest, AnOlderGenerationNeverReachesANewerSession) {
  SessionState first;
  attach(first);
  const std::uint64_t old_generation = first.generation;
  SessionState second;
  attach(second);
  EXPECT_EQ(second.generation, old_generation + 1);
  // The first connection winding down must not detach the second.
  control.detach(old_generation);

  Seen old_seen;
  control.post(old_generation, record(old_seen));
  EXPECT_TRUE(old_seen.ran);
  EXPECT_FALSE(old_seen.generation);
  Seen live_seen;
  control.post(second.generation, record(live_seen));
  Seen whichever_seen;
  control.post(0, record(whichever_seen));
  io.run();
  EXPECT_EQ(live_seen.generation, second.generation);
  EXPECT_EQ(whichever_seen.generation, second.generation);
}

TEST_F(SessionControlTest, ASessionEndedBeforeTheOperationRunsIsNotTouched) {
  SessionState session;
  attach(session);
  Seen seen;
  control.post(0, record(seen));
  control.detach(session.generation);
  io.run();
  EXPECT_TRUE(seen.ran);
  EXPECT_FALSE(seen.generation);
  EXPECT_EQ(changes, 0);
  // The numbering goes on: a later connection never reuses a generation.
  SessionState next;
  attach(next);
  EXPECT_EQ(next.generation, session.generation + 1);
}

}  // namespace
}  // namespace corvane::connection
