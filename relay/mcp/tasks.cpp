#include "relay/mcp/tasks.h"

#include <algorithm>
#include <ctime>

#include "relay/mcp/rpc_errors.h"
#include "relay/text_util.h"

namespace corvane::relay {
namespace {

constexpr std::string_view kToolFailed = "the tool reported an error";

std::string error_object(const RpcErrorKind& kind) {
  return dump_compact(Json{{"code", kind.code}, {"message", std::string(kind.message)}});
}

std::int64_t to_ms(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string iso8601_utc(WallClock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  auto millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  (void)std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

std::string_view TaskTable::status_name(Status status) {
  switch (status) {
    case Status::working:
      return "working";
    case Status::completed:
      return "completed";
    case Status::failed:
      return "failed";
    case Status::cancelled:
      return "cancelled";
  }
  return "failed";
}

TaskTable::TaskTable(TaskLimits limits) : limits_(limits) {}

Json TaskTable::task_object(const std::string& id, const Task& task) const {
  Json out{{"taskId", id},
           {"status", std::string(status_name(task.status))},
           {"createdAt", task.created_at},
           {"lastUpdatedAt", task.updated_at},
           {"ttl", task.ttl_ms},
           {"pollInterval", limits_.poll_interval_ms}};
  if (!task.status_message.empty()) out["statusMessage"] = task.status_message;
  return out;
}

Result<TaskTable::Created> TaskTable::create(const std::string& username, const std::string& owner,
                                             std::optional<std::int64_t> ttl_ms, TimePoint now,
                                             WallClock::time_point wall) {
  auto id = random_session_id();
  if (!id) return Error{id.error()};
  std::int64_t longest = to_ms(limits_.max_ttl);
  std::int64_t ttl = ttl_ms && *ttl_ms > 0 ? std::min(*ttl_ms, longest) : longest;
  Answers ready;
  std::optional<Created> created;
  {
    std::lock_guard lock(mutex_);
    Endpoint& endpoint = endpoints_[username];
    sweep_endpoint(endpoint, now, ready);
    if (endpoint.tasks.size() < limits_.max_tasks) {
      Task task;
      task.owner = owner;
      task.expires = now + std::chrono::milliseconds(ttl);
      task.created_at = iso8601_utc(wall);
      task.updated_at = task.created_at;
      task.ttl_ms = ttl;
      created = Created{*id, task_object(*id, task), std::chrono::milliseconds(ttl)};
      endpoint.tasks.emplace(*id, std::move(task));
      endpoint.created.push_back(*id);
    }
  }
  deliver(ready);
  if (!created) return Error{std::string(kTooManyTasks.message)};
  return std::move(*created);
}

std::optional<Json> TaskTable::get(const std::string& username, const std::string& owner,
                                   const std::string& id, TimePoint now) {
  Answers ready;
  std::optional<Json> out;
  {
    std::lock_guard lock(mutex_);
    if (Task* task = owned(username, owner, id, now, ready).second) out = task_object(id, *task);
  }
  deliver(ready);
  return out;
}

std::vector<Json> TaskTable::list(const std::string& username, const std::string& owner,
                                  TimePoint now) {
  std::vector<Json> out;
  Answers ready;
  {
    std::lock_guard lock(mutex_);
    auto endpoint = endpoints_.find(username);
    if (endpoint == endpoints_.end()) return out;
    sweep_endpoint(endpoint->second, now, ready);
    for (const std::string& id : endpoint->second.created) {
      auto it = endpoint->second.tasks.find(id);
      if (it != endpoint->second.tasks.end() && it->second.owner == owner)
        out.push_back(task_object(id, it->second));
    }
  }
  deliver(ready);
  return out;
}

void TaskTable::end(Endpoint& endpoint, const std::string& id, Status status, std::string payload,
                    bool error, std::string message, std::string updated_at, Answers& ready) {
  // Room for this result: the oldest finished results go first. A result larger than all the
  // room there is is replaced by an error.
  if (payload.size() > limits_.max_result_bytes) {
    payload = error_object(kTaskResultTooLarge);
    error = true;
    status = Status::failed;
    message = std::string(kTaskResultTooLarge.message);
  }
  while (endpoint.result_bytes + payload.size() > limits_.max_result_bytes &&
         !endpoint.finished.empty()) {
    std::string oldest = endpoint.finished.front();
    erase(endpoint, oldest, ready);
  }
  auto it = endpoint.tasks.find(id);
  if (it == endpoint.tasks.end()) return;
  Task& task = it->second;
  task.status = status;
  task.status_message = std::move(message);
  task.updated_at = std::move(updated_at);
  task.payload = std::move(payload);
  task.payload_error = error;
  endpoint.result_bytes += task.payload.size();
  endpoint.finished.push_back(id);
  for (Waiter& waiter : task.waiters)
    ready.push_back(Answer{std::move(waiter), task.payload, task.payload_error});
  task.waiters.clear();
}

void TaskTable::finish(const std::string& username, const std::string& id,
                       std::string_view response, TimePoint now, WallClock::time_point wall) {
  // Read before the lock: a result may be large.
  std::string payload;
  bool error = true;
  Status status = Status::failed;
  std::string message;
  auto parsed = parse_json_strict(response);
  if (parsed && parsed->is_object() && parsed->contains("result") &&
      (*parsed)["result"].is_object()) {
    Json& result = (*parsed)["result"];
    result["_meta"]["io.modelcontextprotocol/related-task"] = Json{{"taskId", id}};
    error = false;
    auto is_error = result.find("isError");
    if (is_error != result.end() && *is_error == true) {
      message = std::string(kToolFailed);
    } else {
      status = Status::completed;
    }
    payload = dump_compact(result);
  } else if (parsed && parsed->is_object() && parsed->contains("error")) {
    const Json& err = (*parsed)["error"];
    if (err.is_object() && err.contains("message") && err["message"].is_string())
      message = err["message"].get<std::string>();
    payload = dump_compact(err);
  } else {
    payload = error_object(kDeviceGone);
    message = std::string(kDeviceGone.message);
  }
  Answers ready;
  {
    std::lock_guard lock(mutex_);
    auto endpoint = endpoints_.find(username);
    if (endpoint == endpoints_.end()) return;
    auto it = endpoint->second.tasks.find(id);
    if (it == endpoint->second.tasks.end() || it->second.status != Status::working) return;
    end(endpoint->second, id, status, std::move(payload), error, std::move(message),
        iso8601_utc(wall), ready);
    sweep_endpoint(endpoint->second, now, ready);
  }
  deliver(ready);
}

std::optional<TaskTable::Cancelled> TaskTable::cancel(const std::string& username,
                                                      const std::string& owner,
                                                      const std::string& id, TimePoint now,
                                                      WallClock::time_point wall) {
  Answers ready;
  std::optional<Cancelled> out;
  {
    std::lock_guard lock(mutex_);
    auto [endpoint, task] = owned(username, owner, id, now, ready);
    if (task != nullptr) {
      bool working = task->status == Status::working;
      if (working) {
        end(*endpoint, id, Status::cancelled, error_object(kCancelled), true,
            std::string(kCancelled.message), iso8601_utc(wall), ready);
      }
      out = Cancelled{working, task_object(id, *task)};
    }
  }
  deliver(ready);
  return out;
}

bool TaskTable::result(const std::string& username, const std::string& owner, const std::string& id,
                       TimePoint now, Waiter done) {
  Answers ready;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    if (Task* task = owned(username, owner, id, now, ready).second) {
      found = true;
      if (task->status == Status::working) {
        task->waiters.push_back(std::move(done));
      } else {
        ready.push_back(Answer{std::move(done), task->payload, task->payload_error});
      }
    }
  }
  deliver(ready);
  return found;
}

std::pair<TaskTable::Endpoint*, TaskTable::Task*> TaskTable::owned(const std::string& username,
                                                                   const std::string& owner,
                                                                   const std::string& id,
                                                                   TimePoint now, Answers& ready) {
  auto endpoint = endpoints_.find(username);
  if (endpoint == endpoints_.end()) return {nullptr, nullptr};
  sweep_endpoint(endpoint->second, now, ready);
  auto it = endpoint->second.tasks.find(id);
  if (it == endpoint->second.tasks.end() || it->second.owner != owner)
    return {&endpoint->second, nullptr};
  return {&endpoint->second, &it->second};
}

void TaskTable::erase(Endpoint& endpoint, const std::string& id, Answers& ready) {
  auto it = endpoint.tasks.find(id);
  if (it == endpoint.tasks.end()) return;
  for (Waiter& waiter : it->second.waiters)
    ready.push_back(Answer{std::move(waiter), error_object(kTaskNotFound), true});
  endpoint.result_bytes -= it->second.payload.size();
  endpoint.tasks.erase(it);
  std::erase(endpoint.created, id);
  std::erase(endpoint.finished, id);
}

void TaskTable::sweep_endpoint(Endpoint& endpoint, TimePoint now, Answers& ready) {
  // Tasks expire in creation order only roughly (each has its own lifetime), so every one is
  // looked at; an endpoint holds at most max_tasks.
  std::vector<std::string> expired;
  for (const auto& [id, task] : endpoint.tasks) {
    if (task.expires <= now) expired.push_back(id);
  }
  for (const std::string& id : expired) erase(endpoint, id, ready);
}

void TaskTable::sweep(TimePoint now) {
  Answers ready;
  {
    std::lock_guard lock(mutex_);
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      sweep_endpoint(it->second, now, ready);
      it = it->second.tasks.empty() ? endpoints_.erase(it) : std::next(it);
    }
  }
  deliver(ready);
}

void TaskTable::deliver(Answers& ready) {
  for (Answer& answer : ready) answer.waiter(answer.payload, answer.error);
}

}  // namespace corvane::relay
