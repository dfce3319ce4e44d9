#include "connection/own_requests.h"

#include <utility>
#include <vector>

namespace corvane::connection {

namespace {

// Answers of the relay's own are short; a longer frame answers none of these requests.
constexpr std::size_t kAnswerLimit = std::size_t{64} * 1024;

}  // namespace

OwnRequests::OwnRequests(const boost::asio::any_io_executor& strand, Send send)
    : strand_(strand), send_(std::move(send)), self_(std::make_shared<OwnRequests*>(this)) {}

OwnRequests::~OwnRequests() {
  *self_ = nullptr;
  end();
}

void OwnRequests::ask(std::string_view method, Json params, std::chrono::milliseconds timeout,
                      Done done) {
  std::string id = std::string(kOwnRequestIdPrefix) + std::to_string(next_id_++);
  auto timer = std::make_shared<boost::asio::steady_timer>(strand_, timeout);
  timer->async_wait([self = std::weak_ptr<OwnRequests*>(self_), id](boost::system::error_code ec) {
    if (ec) return;  // answered or ended meanwhile
    auto table = self.lock();
    if (!table || *table == nullptr) return;
    (*table)->finish(id, make_error("The relay did not answer in time"));
  });
  pending_.emplace(id, Pending{std::move(done), std::move(timer)});
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}};
  if (!params.is_null()) request["params"] = std::move(params);
  send_(dump_compact(request));
}

bool OwnRequests::answered(std::string_view frame) {
  if (pending_.empty() || frame.size() > kAnswerLimit) return false;
  auto parsed = parse_json_strict(frame);
  if (!parsed || !parsed->is_object() || parsed->contains("method")) return false;
  const auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return false;
  const std::string& key = id->get_ref<const std::string&>();
  if (pending_.find(key) == pending_.end()) return false;
  if (const auto result = parsed->find("result"); result != parsed->end()) {
    finish(key, std::move(*result));
    return true;
  }
  std::string message = "The relay refused the request";
  if (const auto error = parsed->find("error"); error != parsed->end() && error->is_object()) {
    if (const auto text = error->find("message"); text != error->end() && text->is_string())
      message = "The relay refused the request: " + text->get<std::string>();
  }
  finish(key, make_error(std::move(message)));
  return true;
}

void OwnRequests::finish(const std::string& id, Result<Json> outcome) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending pending = std::move(it->second);
  pending_.erase(it);
  pending.timer->cancel();
  pending.done(std::move(outcome));
}

void OwnRequests::end() {
  std::vector<Pending> ended;
  for (auto& [id, pending] : pending_) ended.push_back(std::move(pending));
  pending_.clear();
  for (auto& pending : ended) {
    pending.timer->cancel();
    pending.done(make_error("The connection to the relay ended before it answered"));
  }
}

}  // namespace corvane::connection
