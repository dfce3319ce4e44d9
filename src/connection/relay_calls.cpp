#include "connection/relay_calls.h"

#include "common/use_nothrow.h"

namespace corvane::connection {
namespace {

namespace asio = boost::asio;

}  // namespace

RelayCalls::RelayCalls(asio::any_io_executor strand, std::function<void()> changed)
    : strand_(std::move(strand)), changed_(std::move(changed)) {}

void RelayCalls::start(Send send) {
  if (ended_) return;
  send_ = std::move(send);
  for (auto& frame : unsent_) send_(std::move(frame));
  unsent_.clear();
}

asio::awaitable<Result<Json>> RelayCalls::call(std::string_view method, Json params,
                                               std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  if (ended_) co_return make_error(std::string(kRelayCallNotConnected));
  std::string id = std::string(kAgentRequestIdPrefix) + std::to_string(next_id_++);
  asio::steady_timer timer(strand_, timeout);
  std::optional<Result<Json>> outcome;
  waiting_.emplace(id, Waiting{&timer, &outcome});
  // However the wait ends (answer, time-out, the coroutine destroyed), the entry goes with the
  // frame that holds the timer and the outcome.
  struct Forget {
    RelayCalls& calls;
    const std::string& id;
    ~Forget() { calls.waiting_.erase(id); }
  } forget{*this, id};
  std::string frame = dump_compact(Json{{"jsonrpc", "2.0"},
                                        {"id", id},
                                        {"method", std::string(method)},
                                        {"params", std::move(params)}});
  if (send_) {
    send_(std::move(frame));
  } else {
    unsent_.push_back(std::move(frame));
  }
  auto [ec] = co_await timer.async_wait(use_nothrow);
  (void)ec;
  if (!outcome) co_return make_error(std::string(kRelayCallTimedOut));
  co_return std::move(*outcome);
}

bool RelayCalls::on_frame(std::string_view text) {
  if (text.find("corvane") == std::string_view::npos) return false;
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return false;
  const auto id = message->find("id");
  if (id == message->end()) {
    const auto method = message->find("method");
    if (method == message->end() || *method != kClientsChangedMethod) return false;
    if (changed_) changed_();
    return true;
  }
  if (!id->is_string()) return false;
  auto it = waiting_.find(id->get_ref<const std::string&>());
  if (it == waiting_.end()) return false;
  Waiting waiting = it->second;
  waiting_.erase(it);
  const auto result = message->find("result");
  const auto error = message->find("error");
  if (result != message->end()) {
    *waiting.outcome = Result<Json>(*result);
  } else if (error != message->end() && error->is_object() && error->contains("message") &&
             (*error)["message"].is_string()) {
    *waiting.outcome = make_error((*error)["message"].get<std::string>());
  } else {
    *waiting.outcome = make_error("The relay's answer could not be read");
  }
  waiting.timer->cancel();
  return true;
}

void RelayCalls::end() {
  ended_ = true;
  send_ = nullptr;
  unsent_.clear();
  for (auto& [id, waiting] : waiting_) {
    *waiting.outcome = make_error(std::string(kRelayCallNotConnected));
    waiting.timer->cancel();
  }
  waiting_.clear();
}

}  // namespace corvane::connection
