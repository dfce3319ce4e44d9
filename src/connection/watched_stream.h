#pragma once

// Included only by tls_transport.cpp: the stall limits of an open relay connection, as a layer
// between the WebSocket stream and TLS.

#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvane::connection {

// Watches an open connection for the two ways a live peer can hang it: a write that makes no
// progress (the peer stopped reading), and a frame begun and never finished. Either ends the
// connection through on_stall, which closes the socket so that every pending operation fails.
// An idle connection is never timed out. Used on the connection's strand only.
//
// The layer sees the WebSocket bytes above TLS, so TLS records of their own (session tickets)
// never count as a frame begun. What it counts as a frame is everything read between two frame
// ends reported by the WebSocket layer (a complete message, a control frame); bytes of a next
// frame that arrive together with the end of the previous one are not timed, which leaves such
// a peer no better off than an idle one.
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  using Duration = std::chrono::steady_clock::duration;

  template <typename Executor>
  explicit StallWatch(const Executor& executor)
      : write_("no write progress for ", executor),
        frame_("a frame stayed unfinished for ", executor) {}

  // Limits of zero switch a watch off; both are off until arm() is called.
  void arm(Duration write_limit, Duration frame_limit, std::function<void()> on_stall) {
    write_.limit = write_limit;
    frame_.limit = frame_limit;
    on_stall_ = std::move(on_stall);
  }

  // Why the connection was ended, or empty.
  const std::string& reason() const { return reason_; }

  void write_started() { begin(write_); }

  void write_finished() { write_.running = false; }

  void bytes_read(std::size_t n) {
    if (n != 0 && !frame_.running) begin(frame_);
  }

  // A complete message or control frame has been read.
  void frame_finished() { frame_.running = false; }

 private:
  using Clock = std::chrono::steady_clock;

  // One of the two watches. Its timer stays armed while the watch may matter and is re-armed
  // from the recorded start when it fires: setting a timer for every write and every frame
  // would cost the reactor a timer update (a system call) each time, on every request.
  struct Watch {
    template <typename Executor>
    Watch(const char* what_text, const Executor& executor) : what(what_text), timer(executor) {}

    const char* what;
    boost::asio::steady_timer timer;
    Duration limit = Duration::zero();
    bool running = false;  // a write pending, a frame begun
    bool armed = false;
    Clock::time_point since;
  };

  void begin(Watch& watch) {
    if (watch.limit == Duration::zero() || !on_stall_) return;
    watch.running = true;
    watch.since = Clock::now();
    if (!watch.armed) wait(watch, watch.since + watch.limit);
  }

  void wait(Watch& watch, Clock::time_point at) {
    watch.armed = true;
    watch.timer.expires_at(at);
    watch.timer.async_wait([weak = weak_from_this(), &watch](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      watch.armed = false;
      if (!watch.running) return;  // the next start arms it again
      const auto due = watch.since + watch.limit;
      if (Clock::now() >= due) {
        self->stall(watch.what + seconds_text(watch.limit));
      } else {
        self->wait(watch, due);
      }
    });
  }

  static std::string seconds_text(Duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
  }

  void stall(std::string reason) {
    if (!reason_.empty()) return;
    reason_ = std::move(reason);
    write_.timer.cancel();
    frame_.timer.cancel();
    if (on_stall_) on_stall_();
  }

  Watch write_;
  Watch frame_;
  std::function<void()> on_stall_;
  std::string reason_;
};

// A stream that reports its reads and writes to a StallWatch and passes them on unchanged.
template <typename Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <typename... Args>
  explicit WatchedStream(Args&&... args)
      : next_(std::forward<Args>(args)...),
        watch_(std::make_shared<StallWatch>(next_.get_executor())) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  StallWatch& watch() { return *watch_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Buffers, false>{this, buffers}, token, next_);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<Buffers, true>{this, buffers}, token, next_);
  }

 private:
  template <typename Buffers, bool kWrite>
  struct Op {
    WatchedStream* stream;
    Buffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if constexpr (kWrite) {
          stream->watch_->write_started();
          stream->next_.async_write_some(buffers, std::move(self));
        } else {
          stream->next_.async_read_some(buffers, std::move(self));
        }
        return;
      }
      if constexpr (kWrite) {
        stream->watch_->write_finished();
      } else {
        stream->watch_->bytes_read(n);
      }
      self.complete(ec, n);
    }
  };

  Next next_;
  std::shared_ptr<StallWatch> watch_;
};

// The WebSocket closing handshake passes through to the stream below.
template <typename Next>
void teardown(boost::beast::role_type role, WatchedStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace corvane::connection
