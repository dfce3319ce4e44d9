#include "connection/side_by_side.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace corvane::connection {

namespace asio = boost::asio;

namespace {
// Total cancellation calls the work itself off (a command is stopped), where a terminal one
// would only end the wait for it.
constexpr auto kCallOff = asio::cancellation_type::total;
}  // namespace

asio::awaitable<void> send_reply(WsConnection& connection, Reply reply,
                                 const asio::any_io_executor& helper) {
  // A large answer is escaped while it goes out; a small one is not worth the hops.
  const std::size_t size = reply.size();
  if (size < Reply::kStreamFrom) {
    co_await connection.send_text(std::move(reply).str());
  } else {
    co_await connection.send_pieced(reply.pieces(), size, helper);
  }
}

SideBySide::SideBySide(const asio::any_io_executor& strand, Env env, std::size_t limit)
    : strand_(strand),
      env_(std::move(env)),
      limit_(std::max<std::size_t>(limit, 1)),
      idle_(strand, asio::steady_timer::time_point::max()) {}

void SideBySide::take(RpcRequest request) {
  if (stopping_) return;
  if (running_.size() < limit_) {
    start(std::move(request));
  } else {
    waiting_.push_back(std::move(request));
  }
}

bool SideBySide::cancel(const Json& id) {
  if (const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                   [&](const RpcRequest& r) { return r.id == id; });
      it != waiting_.end()) {
    waiting_.erase(it);
    return true;
  }
  for (auto& running : running_) {
    if (running.cancelled || running.id != id) continue;
    running.cancelled = true;
    running.signal.emit(kCallOff);
    return true;
  }
  return false;
}

void SideBySide::notified(std::string_view text) {
  if (!env_.cancellable) return;
  auto message = parse_json_strict(text);
  if (!message || !message->is_object() || message->contains("id")) return;
  const auto method = message->find("method");
  if (method == message->end() || *method != "notifications/cancelled") return;
  const auto params = message->find("params");
  if (params == message->end() || !params->is_object()) return;
  const auto id = params->find("requestId");
  if (id == params->end()) return;
  (void)cancel(*id);
}

asio::awaitable<void> SideBySide::stop() {
  stopping_ = true;
  waiting_.clear();
  outbox_.clear();
  for (auto& running : running_) {
    if (running.cancelled || !env_.cancellable) continue;
    running.cancelled = true;
    running.signal.emit(kCallOff);
  }
  while (live_ > 0) {
    idle_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
}

void SideBySide::start(RpcRequest request) {
  running_.emplace_back();
  const auto running = std::prev(running_.end());
  running->id = request.id;
  ++live_;
  asio::co_spawn(strand_, handle(std::move(request), running),
                 asio::bind_cancellation_slot(
                     running->signal.slot(), [this, running](const std::exception_ptr&) {
                       // Off the signal's own call: the signal goes
                       // with the entry.
                       asio::post(strand_, [this, running] { ended(running); });
                     }));
}

asio::awaitable<void> SideBySide::handle(RpcRequest request, RunningList::iterator running) {
  // A coroutine lets only terminal cancellation through by default.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const config::AppConfig config = env_.current_config();
  std::optional<Reply> reply;
  try {
    reply = co_await env_.handler(std::move(request), config, *env_.session);
  } catch (...) {
    // A handler must not throw (a cancelled wait may); this request gets no answer.
  }
  if (env_.after_each) env_.after_each();
  if (reply && !running->cancelled && !stopping_) queue_answer(std::move(*reply));
}

void SideBySide::ended(RunningList::iterator running) {
  running_.erase(running);
  --live_;
  while (!stopping_ && running_.size() < limit_ && !waiting_.empty()) {
    RpcRequest next = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(next));
  }
  check_idle();
}

void SideBySide::send(std::string frame) {
  if (stopping_) return;
  queue_answer(Reply(std::move(frame)));
}

void SideBySide::queue_answer(Reply reply) {
  outbox_.push_back(std::move(reply));
  kick_writer();
}

void SideBySide::kick_writer() {
  if (writing_ || stopping_ || outbox_.empty()) return;
  writing_ = true;
  ++live_;
  asio::co_spawn(strand_, write_all(), [this](const std::exception_ptr&) {
    writing_ = false;
    --live_;
    // An answer queued after the writer's last look goes out now.
    kick_writer();
    check_idle();
  });
}

asio::awaitable<void> SideBySide::write_all() {
  while (!outbox_.empty() && !stopping_) {
    Reply reply = std::move(outbox_.front());
    outbox_.pop_front();
    co_await send_reply(*env_.connection, std::move(reply), env_.helper);
  }
}

void SideBySide::check_idle() {
  if (stopping_ && live_ == 0) idle_.cancel();
}

}  // namespace corvane::connection
