#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "relay/clock.h"
#include "relay/mcp/session_ids.h"

namespace corvane::relay {

// The bounds of the tasks one endpoint keeps.
struct TaskLimits {
  // A task lives this long from its creation at most (a client may ask for less), and its call
  // may run as long.
  Duration max_ttl = std::chrono::hours(1);
  // The finished results of one endpoint together; the oldest finished tasks make room.
  std::size_t max_result_bytes = std::size_t{64} << 20;
  // Tasks of one endpoint at once, running or finished.
  std::size_t max_tasks = 1024;
  // How often a client is asked to look again, in milliseconds.
  std::int64_t poll_interval_ms = 2000;
};

// Tool calls that clients run as tasks: the call runs on while the client polls its state and
// fetches its result when it is done. A task belongs to the endpoint (user) and the client
// session (owner) that created it; no other session finds it. Every member may be called from
// any thread; callbacks (Waiter) run outside the table's lock.
class TaskTable {
 public:
  enum class Status { working, completed, failed, cancelled };
  // The answer to a waiting tasks/result: the JSON text of the task's "result" (error false) or
  // "error" (error true) member.
  using Waiter = std::function<void(const std::string& payload, bool error)>;

  explicit TaskTable(TaskLimits limits = {});

  struct Created {
    std::string id;
    Json task;  // the Task object a client is answered with
    Duration lifetime;
  };
  // A new working task. ttl_ms: the lifetime a client asked for (nullopt: the longest). An
  // error when the endpoint has max_tasks already or no id could be drawn.
  Result<Created> create(const std::string& username, const std::string& owner,
                         std::optional<std::int64_t> ttl_ms, TimePoint now,
                         WallClock::time_point wall);
  // The Task object (tasks/get); nullopt for a task this owner does not have (any more).
  std::optional<Json> get(const std::string& username, const std::string& owner,
                          const std::string& id, TimePoint now);
  // Every live task of the owner, oldest first (tasks/list).
  std::vector<Json> list(const std::string& username, const std::string& owner, TimePoint now);

  // The call's answer: a complete JSON-RPC response text. A result whose "isError" is true
  // fails the task, as does an error response; either is kept for tasks/result. A task that
  // was cancelled or is gone meanwhile ignores it.
  void finish(const std::string& username, const std::string& id, std::string_view response,
              TimePoint now, WallClock::time_point wall);

  // Marks a working task cancelled (its call is called off by the caller). nullopt: no such
  // task; false in the pair: it had already ended (and stays as it was).
  struct Cancelled {
    bool was_working;
    Json task;
  };
  std::optional<Cancelled> cancel(const std::string& username, const std::string& owner,
                                  const std::string& id, TimePoint now, WallClock::time_point wall);

  // tasks/result: done runs with the payload at once when the task has ended, or when it ends.
  // False: no such task (done never runs).
  bool result(const std::string& username, const std::string& owner, const std::string& id,
              TimePoint now, Waiter done);

  // Forgets every task past its lifetime.
  void sweep(TimePoint now);

  static std::string_view status_name(Status status);

 private:
  struct Task {
    std::string owner;
    Status status = Status::working;
    TimePoint expires;
    std::string created_at;
    std::string updated_at;
    std::int64_t ttl_ms = 0;
    std::string status_message;
    std::string payload;  // once ended: the result or error object's JSON text
    bool payload_error = false;
    std::vector<Waiter> waiters;
  };
  struct Answer {
    Waiter waiter;
    std::string payload;
    bool error;
  };
  using Answers = std::vector<Answer>;
  struct Endpoint {
    std::unordered_map<std::string, Task> tasks;
    std::deque<std::string> created;   // ids, oldest first
    std::deque<std::string> finished;  // ids of ended tasks holding a payload, oldest first
    std::size_t result_bytes = 0;
  };
  Json task_object(const std::string& id, const Task& task) const;
  // Drops the endpoint's expired tasks; a waiter of one hears that it expired.
  void sweep_endpoint(Endpoint& endpoint, TimePoint now, Answers& ready);
  void erase(Endpoint& endpoint, const std::string& id, Answers& ready);
  static void deliver(Answers& ready);
  // The endpoint (swept) and the task of owner named id in it; null where there is none.
  // Needs mutex_.
  std::pair<Endpoint*, Task*> owned(const std::string& username, const std::string& owner,
                                    const std::string& id, TimePoint now, Answers& ready);
  // Ends a working task with a payload, making room among the endpoint's finished results;
  // its waiters are moved to ready.
  void end(Endpoint& endpoint, const std::string& id, Status status, std::string payload,
           bool error, std::string message, std::string updated_at, Answers& ready);

  TaskLimits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Endpoint> endpoints_;
};

// The ISO 8601 form of a time in UTC with milliseconds, e.g. "2026-01-04T17:49:34.120Z".
std::string iso8601_utc(WallClock::time_point time);

}  // namespace corvane::relay
