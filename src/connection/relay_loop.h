#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/transport.h"
#include "config/app_config.h"
#include "connection/reply.h"
#include "connection/retry_signal.h"
#include "connection/rpc.h"
#include "connection/session.h"
#include "connection/session_control.h"
#include "connection/side_by_side.h"

namespace corvane::connection {

class AppHandle;

using StopChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The sending end of a connection task's stop channel. Destroying it closes the channel, which
// stops the task just as a message does. Movable, not copyable.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  StopSender(StopSender&& other) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  // One attempt without waiting; false when the channel is full or closed.
  bool try_send();

 private:
  std::shared_ptr<StopChannel> channel_;
};

// The receiving end, owned by the connection task.
struct StopReceiver {
  std::shared_ptr<StopChannel> channel;
};

// A new channel of capacity 1.
std::pair<StopSender, StopReceiver> make_stop_channel(const boost::asio::any_io_executor& executor);

// The loop's clock: waits between connection attempts. Cancellation must end a wait at once.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) = 0;
};

// A steady timer on the calling coroutine's executor.
std::shared_ptr<Sleeper> make_timer_sleeper();

// Everything the loop uses besides its inputs; tests replace any of it.
struct LoopDeps {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Sleeper> sleeper;
  RequestHandler handler;
  // A copy of the shared state's current configuration, taken under its lock.
  std::function<std::optional<config::AppConfig>()> current_config;
  // The relay host (host or host:port).
  std::string relay_host;
  // Where the slices of a large answer are escaped while the one before goes out (the pool
  // for blocking work); empty: on the loop's own executor, one after the other.
  boost::asio::any_io_executor helper;
  // Receives each diagnostic line without its newline; the default writes it to stderr.
  std::function<void(const std::string&)> log;
  // Where the window reaches the live connection's consent; may be null (nothing reaches it).
  SessionControl* sessions = nullptr;
  // Where the window's "Try now" ends the wait before the next attempt; may be null.
  RetrySignal* retry = nullptr;
  // What this agent offers the relay in the upgrade request; empty: no header, exactly the
  // plain protocol. What the relay offers back is in each connection's SessionState. When both
  // offered "concurrent", up to this offer's number of requests are handled at once.
  Capabilities offer;
};

// What the agent offers every relay: up to 8 requests at once, and calls stopped on
// notifications/cancelled.
Capabilities agent_offer();

// Writes line and a newline to standard error in one write.
void log_to_stderr(const std::string& line);

// Replaces every occurrence of the token, raw and percent-encoded, so that no diagnostic can
// carry the credential even when a library quotes the address.
std::string scrub_token(std::string text, std::string_view token);

// Keeps this computer attached to the relay until the stop receiver yields: connects with the
// configuration's token, serves one request at a time (side by side when both sides offered
// it, see SideBySide), reports "connecting", "connected" and
// "disconnected" through emit_status, and retries after 1, 2, 4, 8, 16, then every 30 s. Each
// failed attempt and each lost connection is explained by a "connection-detail" event (what
// happened, when the next try is); deps.retry can cut that wait short. The tray icon follows
// the state and the consent.
// handle must outlive the returned operation. Runs on its own strand of the given executor.
boost::asio::awaitable<void> run_connection(AppHandle& handle, config::AppConfig config,
                                            StopReceiver stop, LoopDeps deps);

}  // namespace corvane::connection
