#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/runtime.h"
#include "common/use_nothrow.h"
#include "connection/relay_loop.h"
#include "support/eventually.h"
#include "support/fixture_relay.h"
#include "support/recording_app_handle.h"

namespace corvane::testing {

// Records each requested delay; the first `immediate` waits end at once, later ones last until
// they are cancelled (by the stop receiver winning the race).
class FakeSleeper : public connection::Sleeper {
 public:
  explicit FakeSleeper(std::size_t immediate = SIZE_MAX) : immediate_(immediate) {}

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex_);
      index = delays_.size();
      delays_.push_back(static_cast<std::uint64_t>(delay.count()));
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (index < immediate_) {
      timer.expires_after(std::chrono::milliseconds(0));
    } else {
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await timer.async_wait(use_nothrow);
    (void)ec;
  }

  std::vector<std::uint64_t> delays() const {
    const std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> delays_;
  std::size_t immediate_;
};

// Diagnostic lines, recorded from any thread.
class LogRecorder {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::vector<std::string> statuses(const RecordingAppHandle& handle) {
  std::vector<std::string> out;
  for (const auto& e : handle.events_named("connection-status")) {
    out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : dump_compact(e.payload));
  }
  return out;
}

inline config::AppConfig test_config(std::string token = "tok+/=en") {
  config::AppConfig c;
  c.device_id = "00000000-0000-4000-8000-000000000000";
  c.username = "testuser";
  c.token = std::move(token);
  c.plan = "free";
  return c;
}

// A handler that answers every request with its id and the method as result.
inline connection::RequestHandler echo_handler() {
  return [](connection::RpcRequest request, const config::AppConfig&,
            connection::SessionState&) -> boost::asio::awaitable<connection::Reply> {
    co_return connection::ok_response(request.id, Json(request.method));
  };
}

// run_connection on a runtime, with completion observable from the test thread.
class LoopRunner {
 public:
  LoopRunner(app::Runtime& runtime, connection::AppHandle& handle, config::AppConfig config,
             connection::LoopDeps deps) {
    auto [tx, rx] = connection::make_stop_channel(runtime.executor());
    sender_.emplace(std::move(tx));
    boost::asio::co_spawn(
        runtime.executor(),
        connection::run_connection(handle, std::move(config), std::move(rx), std::move(deps)),
        [done = done_](std::exception_ptr) { *done = true; });
  }
  bool send_stop() { return sender_ && sender_->try_send(); }
  // The end of most tests: the stop sent and the loop returned.
  bool stop_and_wait() { return send_stop() && wait_done(); }
  void drop_sender() { sender_.reset(); }
  bool done() const { return *done_; }
  bool wait_done() const {
    return eventually([this] { return done(); });
  }

 private:
  std::optional<connection::StopSender> sender_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::testing
