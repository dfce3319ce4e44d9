#include "relay/mcp/tasks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::relay {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

const WallClock::time_point kWall = WallClock::time_point(milliseconds(1798998574120));

std::string answer_text(const std::string& result) {
  return R"({"jsonrpc":"2.0","id":"t","result":)" + result + "}";
}

std::string ok_result(const std::string& text) {
  return R"({"content":[{"type":"text","text":")" + text + R"("}],"isError":false})";
}

struct Heard {
  std::optional<std::string> payload;
  bool error = false;
};

TaskTable::Waiter into(Heard& heard) {
  return [&heard](const std::string& payload, bool error) {
    heard.payload = payload;
    heard.error = error;
  };
}

class TaskTableTest : public ::testing::Test {
 protected:
  std::string create(std::optional<std::int64_t> ttl = std::nullopt,
                     const std::string& owner = "s1") {
    auto created = table.create("alice", owner, ttl, now, kWall);
    EXPECT_TRUE(created.ok());
    return created.ok() ? created->id : std::string();
  }
  std::string status(const std::string& id) {
    auto task = table.get("alice", "s1", id, now);
    return task ? (*task)["status"].get<std::string>() : "gone";
  }

  TaskLimits limits{hours(1), 250, 3, 2000};
  TaskTable table{limits};
  TimePoint now{};
};

TEST_F(TaskTableTest, ATaskIsCreatedWorkingAndItsAnswerDecidesHowItEnds) {
  auto created = table.create("alice", "s1", std::nullopt, now, kWall);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->task, (Json{{"taskId", created->id},
                                 {"status", "working"},
                                 {"createdAt", "2027-01-03T17:49:34.120Z"},
                                 {"lastUpdatedAt", "2027-01-03T17:49:34.120Z"},
                                 {"ttl", 3600000},
                                 {"pollInterval", 2000}}));
  EXPECT_EQ(created->lifetime, hours(1));
  EXPECT_EQ(created->id.size(), 32u);

  struct Case {
    std::string answer;
    std::string status;
    std::string payload;
    bool error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {answer_text(ok_result("a")), "completed",
       R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"ID"}},"content":[{"text":"a","type":"text"}],"isError":false})",
       false, ""},
      {answer_text(R"({"content":[],"isError":true})"), "failed",
       R"({"_meta":{"io.modelcontextprotocol/related-task":{"taskId":"ID"}},"content":[],"isError":true})",
       false, "the tool reported an error"},
      {R"({"jsonrpc":"2.0","id":"t","error":{"code":-32005,"message":"the device did not answer in time"}})",
       "failed", R"({"code":-32005,"message":"the device did not answer in time"})", true,
       "the device did not answer in time"},
  };
  for (const Case& c : cases) {
    std::string id = create();
    Heard early;
    ASSERT_TRUE(table.result("alice", "s1", id, now, into(early)));
    EXPECT_FALSE(early.payload) << "a working task's result waits";
    table.finish("alice", id, c.answer, now, kWall + milliseconds(5));
    std::string payload = c.payload;
    if (auto at = payload.find("ID"); at != std::string::npos) payload.replace(at, 2, id);
    EXPECT_EQ(early.payload, payload) << c.status;
    EXPECT_EQ(early.error, c.error);
    Heard late;
    ASSERT_TRUE(table.result("alice", "s1", id, now, into(late)));
    EXPECT_EQ(late.payload, payload);
    auto task = table.get("alice", "s1", id, now);
    ASSERT_TRUE(task);
    EXPECT_EQ((*task)["status"], c.status);
    EXPECT_EQ((*task)["lastUpdatedAt"], "2027-01-03T17:49:34.125Z");
    EXPECT_EQ(task->value("statusMessage", std::string()), c.message);
    // Make room for the next case.
    table.sweep(now + hours(2));
  }
}

TEST_F(TaskTableTest, OnlyTheOwningSessionOfTheEndpointFindsATask) {
  std::string id = create();
  Heard heard;
  EXPECT_FALSE(table.get("alice", "s2", id, now));
  EXPECT_FALSE(table.get("bob", "s1", id, now));
  EXPECT_FALSE(table.result("alice", "s2", id, now, into(heard)));
  EXPECT_FALSE(table.cancel("alice", "s2", id, now, kWall));
  EXPECT_EQ(status(id), "working");
  EXPECT_TRUE(table.list("alice", "s2", now).empty());
  EXPECT_EQ(table.list("alice", "s1", now).size(), 1u);
}

TEST_F(TaskTableTest, ACancelledTaskAnswersItsWaitersAndIgnoresItsLateAnswer) {
  std::string id = create();
  Heard heard;
  ASSERT_TRUE(table.result("alice", "s1", id, now, into(heard)));
  auto cancelled = table.cancel("alice", "s1", id, now, kWall);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->was_working);
  EXPECT_EQ(cancelled->task["status"], "cancelled");
  EXPECT_EQ(heard.payload, R"({"code":-32800,"message":"request cancelled"})");
  EXPECT_TRUE(heard.error);
  table.finish("alice", id, answer_text(ok_result("late")), now, kWall);
  EXPECT_EQ(status(id), "cancelled");
  auto again = table.cancel("alice", "s1", id, now, kWall);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->was_working);
}

TEST_F(TaskTableTest, TasksLiveTheirTimeAtMostAnHour) {
  std::string asked = create(1000);
  std::string longest = create(5 * 3600 * 1000);
  std::string working = create();
  Heard waiter;
  ASSERT_TRUE(table.result("alice", "s1", working, now, into(waiter)));
  EXPECT_EQ((*table.get("alice", "s1", longest, now))["ttl"], 3600000);
  now += milliseconds(999);
  EXPECT_EQ(status(asked), "working");
  now += milliseconds(1);
  EXPECT_EQ(status(asked), "gone");
  now += hours(1);
  table.sweep(now);
  EXPECT_EQ(status(longest), "gone");
  EXPECT_EQ(waiter.payload, R"({"code":-32602,"message":"Task not found"})")
      << "a waiter hears that its task is gone";
}

TEST_F(TaskTableTest, FinishedResultsShareTheEndpointsBytesOldestFirst) {
  // Each payload is 140 bytes with its task's _meta: one fits in 250, two do not.
  const std::string small = answer_text(ok_result("0123456789"));
  std::string first = create();
  std::string second = create();
  table.finish("alice", first, small, now, kWall);
  EXPECT_EQ(status(first), "completed");
  table.finish("alice", second, small, now, kWall);
  EXPECT_EQ(status(second), "completed");
  EXPECT_EQ(status(first), "gone") << "the oldest finished result made room";

  std::string large = create();
  table.finish("alice", large, answer_text(ok_result(std::string(200, 'x'))), now, kWall);
  EXPECT_EQ(status(large), "failed");
  Heard heard;
  ASSERT_TRUE(table.result("alice", "s1", large, now, into(heard)));
  EXPECT_EQ(heard.payload,
            R"({"code":-32010,"message":"the result is larger than the relay keeps for a task"})");
}

TEST_F(TaskTableTest, AnEndpointKeepsABoundedNumberOfTasks) {
  for (int i = 0; i < 3; ++i) create();
  auto refused = table.create("alice", "s1", std::nullopt, now, kWall);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too many tasks are kept for this endpoint");
  EXPECT_TRUE(table.create("bob", "s1", std::nullopt, now, kWall).ok()) << "per endpoint";
  now += hours(1);
  EXPECT_TRUE(table.create("alice", "s1", std::nullopt, now, kWall).ok());
}

}  // namespace
}  // namespace corvane::relay
