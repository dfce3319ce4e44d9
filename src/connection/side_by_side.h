#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>

#include "common/json.h"
#include "common/transport.h"
#include "config/app_config.h"
#include "connection/reply.h"
#include "connection/rpc.h"
#include "connection/session.h"

namespace corvane::connection {

// Answers one decoded request with the response text, given the configuration current when the
// request was taken up and the connection's session state.
using RequestHandler = std::function<boost::asio::awaitable<Reply>(
    RpcRequest request, const config::AppConfig& config, SessionState& session)>;

// Sends one answer as one text message: a large one is escaped slice by slice on helper (may be
// empty) while it goes out.
boost::asio::awaitable<void> send_reply(WsConnection& connection, Reply reply,
                                        const boost::asio::any_io_executor& helper);

// The requests of one connection when the relay takes answers in any order: up to `limit` are
// handled at once and each is answered by its id as soon as it is done; more wait in arrival
// order. The frames keep being read meanwhile. Each request starts with the configuration
// current at that moment and, as requests are started in arrival order on one strand and a gate
// decides before its tool's first wait, the gate's decisions and the session's consent follow
// the order of arrival exactly. Not thread-safe: every call comes from the connection's strand,
// which is also where the requests run.
class SideBySide {
 public:
  struct Env {
    RequestHandler handler;
    // A copy of the current configuration.
    std::function<config::AppConfig()> current_config;
    SessionState* session = nullptr;
    WsConnection* connection = nullptr;
    boost::asio::any_io_executor helper;
    // Runs after each request has been handled (the tray icon follows the consent).
    std::function<void()> after_each;
    // Both sides offered "cancel": notifications/cancelled stops a call, and a connection that
    // ends stops every call still running (no answer could reach anyone). Otherwise a call
    // always runs to its end.
    bool cancellable = false;
  };

  SideBySide(const boost::asio::any_io_executor& strand, Env env, std::size_t limit);
  SideBySide(const SideBySide&) = delete;
  SideBySide& operator=(const SideBySide&) = delete;

  // Starts the request now, or queues it behind the `limit` that run.
  void take(RpcRequest request);

  // A frame that is no request: notifications/cancelled for a request of this connection
  // cancels it (when cancellable); everything else is ignored.
  void notified(std::string_view text);

  // Queues a frame of the agent's own (a request to the relay) behind the answers queued so
  // far; dropped once stopping.
  void send(std::string frame);

  // Stops the request of this id: a waiting one is dropped, a running one is cancelled (its
  // tool told to stop), and neither is answered. False when no request has this id.
  bool cancel(const Json& id);

  // Drops the waiting requests and every answer not yet sent, cancels the running ones when
  // cancellable, and completes once nothing runs. Must be awaited before the session or the
  // connection goes.
  boost::asio::awaitable<void> stop();

  std::size_t running() const { return running_.size(); }

 private:
  struct Running {
    Json id;
    boost::asio::cancellation_signal signal;
    bool cancelled = false;
  };
  using RunningList = std::list<Running>;

  void start(RpcRequest request);
  boost::asio::awaitable<void> handle(RpcRequest request, RunningList::iterator running);
  void ended(RunningList::iterator running);
  void queue_answer(Reply reply);
  void kick_writer();
  boost::asio::awaitable<void> write_all();
  void check_idle();

  boost::asio::any_io_executor strand_;
  Env env_;
  std::size_t limit_;
  RunningList running_;
  std::deque<RpcRequest> waiting_;
  std::deque<Reply> outbox_;
  bool writing_ = false;
  bool stopping_ = false;
  // Coroutines started here that have not ended: the requests and the writer.
  std::size_t live_ = 0;
  boost::asio::steady_timer idle_;
};

}  // namespace corvane::connection
