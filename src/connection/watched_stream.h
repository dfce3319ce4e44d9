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
  explicit StallWatch(const Executor& executor) : write_timer_(executor), frame_timer_(executor) {}

  // Limits of zero switch a watch off; both are off until arm() is called.
  void arm(Duration write_limit, Duration frame_limit, std::function<void()> on_stall) {
    write_limit_ = write_limit;
    frame_limit_ = frame_limit;
    on_stall_ = std::move(on_stall);
  }

  // Why the connection was ended, or empty.
  const std::string& reason() const { return reason_; }

  void write_started() {
    if (write_limit_ == Duration::zero() || !on_stall_) return;
    write_timer_.expires_after(write_limit_);
    write_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) {
        self->stall("no write progress for " + seconds_text(self->write_limit_));
      }
    });
  }

  void write_finished() { write_timer_.cancel(); }

  void bytes_read(std::size_t n) {
    if (n == 0 || frame_open_ || frame_limit_ == Duration::zero() || !on_stall_) return;
    frame_open_ = true;
    frame_timer_.expires_after(frame_limit_);
    frame_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec && self->frame_open_) {
        self->stall("a frame stayed unfinished for " + seconds_text(self->frame_limit_));
      }
    });
  }

  // A complete message or control frame has been read.
  void frame_finished() {
    frame_open_ = false;
    frame_timer_.cancel();
  }

 private:
  static std::string seconds_text(Duration limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
  }

  void stall(std::string reason) {
    if (!reason_.empty()) return;
    reason_ = std::move(reason);
    write_timer_.cancel();
    frame_timer_.cancel();
    if (on_stall_) on_stall_();
  }

  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer frame_timer_;
  Duration write_limit_ = Duration::zero();
  Duration frame_limit_ = Duration::zero();
  std::function<void()> on_stall_;
  bool frame_open_ = false;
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
