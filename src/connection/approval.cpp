#include "connection/approval.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "common/use_nothrow.h"
#include "connection/app_handle.h"

namespace corvane::connection {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxText = 200;
constexpr std::int64_t kLongestWait = 600;

std::optional<std::string> text_param(const Json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.size() > kMaxText) return std::nullopt;
  return text;
}

// The owner's answer, handed from the shell's thread to the request's executor. The shell may
// keep the callback past the request (and past the executor): once the request's frame is gone
// (answered, cancelled or destroyed), `ended` says so and the callback touches nothing else.
struct Answer {
  std::mutex mutex;
  bool ended = false;                   // guarded by mutex
  asio::steady_timer* timer = nullptr;  // the request's own; used on its executor only
  std::optional<bool> allowed;          // set on the request's executor
};

// Marks the answer ended when the request's frame goes, however it goes.
struct EndOnExit {
  std::shared_ptr<Answer> answer;
  ~EndOnExit() {
    const std::lock_guard lock(answer->mutex);
    answer->ended = true;
    answer->timer = nullptr;
  }
};

}  // namespace

asio::awaitable<Reply> approve_client(RpcRequest request, AppHandle& handle) {
  const Json params = request.params ? *request.params : Json(nullptr);
  std::optional<std::string> name, site, code;
  std::int64_t seconds = 0;
  if (params.is_object()) {
    name = text_param(params, "client_name");
    site = text_param(params, "client_site");
    code = text_param(params, "code");
    auto t = params.find("timeout_seconds");
    if (t != params.end() && t->is_number_integer()) seconds = t->get<std::int64_t>();
  }
  if (!name || !site || !code || code->empty() || seconds <= 0 || seconds > kLongestWait) {
    co_return err_response(std::move(request.id), -32602,
                           "Invalid params for " + std::string(kApproveClientMethod));
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::seconds(seconds));
  auto answer = std::make_shared<Answer>();
  answer->timer = &timer;
  EndOnExit guard{answer};
  handle.ask_approval(ApprovalPrompt{*name, *site, *code, std::chrono::seconds(seconds)},
                      [answer, executor](bool allowed) {
                        const std::lock_guard lock(answer->mutex);
                        if (answer->ended) return;
                        asio::post(executor, [answer, allowed] {
                          const std::lock_guard inner(answer->mutex);
                          if (answer->ended || answer->allowed) return;
                          answer->allowed = allowed;
                          answer->timer->cancel();
                        });
                      });
  bool answered = false;
  {
    const std::lock_guard lock(answer->mutex);
    answered = answer->allowed.has_value();
  }
  if (!answered) {
    auto [ec] = co_await timer.async_wait(use_nothrow);
    (void)ec;
  }
  std::optional<bool> got;
  {
    const std::lock_guard lock(answer->mutex);
    got = answer->allowed;
  }
  // A cancelled request (the relay went away) or the time-out: nobody said yes.
  const bool allowed = got.value_or(false);
  co_return ok_response(std::move(request.id), Json{{"allowed", allowed}});
}

}  // namespace corvane::connection
