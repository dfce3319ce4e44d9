#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "common/use_nothrow.h"
#include "relay/clock.h"

namespace corvane::relay {

namespace tls_detail {

enum class Step { kHandshake, kRead, kWrite, kShutdown };
struct Outcome {
  bool want_read = false;  // the step needs more from the peer first
  boost::system::error_code ec;
  std::size_t bytes = 0;
  bool again = false;  // the step goes on once what it wrote has been sent
};
struct State;
// One attempt of step on the connection, without blocking: done, failed, or waiting for input.
Outcome attempt(State& state, Step step, void* data, std::size_t size);
boost::asio::ip::tcp::socket& socket_of(State& state);
// What a wait that ended with ec reports: beast's timeout when the deadline closed the socket.
boost::system::error_code wait_error(const State& state, const boost::system::error_code& ec);
// The one byte that a wait for input peeks at.
boost::asio::mutable_buffer peek_buffer(State& state);
// Records the socket did not take at once, to be sent by the step that writes (never by a
// read: a read's own output, a rare key update, waits for the next write). Empty: nothing to
// send; otherwise the text stays in place until drained(state) is called.
boost::asio::const_buffer start_drain(State& state, Step step);
void drained(State& state);

// Tries step until it is done or fails. Input is awaited with a peek (Asio's reactor then also
// sees what arrived before the wait began, which a bare readiness wait can miss); records the
// socket did not take are sent with an Asio write before the step completes. An immediate
// result is posted, as for every Asio operation.
template <bool kBytes>
struct StepOp {
  StepOp(std::shared_ptr<State> s, Step what, void* buffer, std::size_t length)
      : state(std::move(s)), step(what), data(buffer), size(length) {}

  enum class Phase { kAttempt, kPeeked, kDrained, kFinishing };

  std::shared_ptr<State> state;
  Step step;
  void* data;
  std::size_t size;
  std::unique_ptr<char[]> gathered;  // a write's buffers copied into one record's worth
  bool waited = false;
  Phase phase = Phase::kAttempt;
  Outcome result{};

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    switch (phase) {
      case Phase::kAttempt:
        result = attempt(*state, step, data, size);
        break;
      case Phase::kPeeked:
        // Input, or the peer's end, which the next attempt reads as such.
        result = ec && ec != boost::asio::error::eof ? Outcome{false, wait_error(*state, ec), 0}
                                                     : attempt(*state, step, data, size);
        break;
      case Phase::kDrained:
        drained(*state);
        if (ec) {
          if (!result.ec) result = Outcome{false, wait_error(*state, ec), 0};
        } else if (result.again) {
          result = attempt(*state, step, data, size);
        }
        break;
      case Phase::kFinishing:
        finish(self);
        return;
    }
    if (!result.ec) {
      auto backlog = start_drain(*state, step);
      if (backlog.size() > 0) {
        waited = true;
        phase = Phase::kDrained;
        boost::asio::async_write(socket_of(*state), backlog, std::move(self));
        return;
      }
    }
    if (result.want_read && !result.ec) {
      waited = true;
      phase = Phase::kPeeked;
      socket_of(*state).async_receive(peek_buffer(*state), boost::asio::socket_base::message_peek,
                                      std::move(self));
      return;
    }
    if (!waited) {
      phase = Phase::kFinishing;
      boost::asio::post(std::move(self));
      return;
    }
    finish(self);
  }

  template <class Self>
  void finish(Self& self) {
    gathered.reset();
    if constexpr (kBytes) {
      self.complete(result.ec, result.bytes);
    } else {
      self.complete(result.ec);
    }
  }
};

}  // namespace tls_detail

// One client connection over TLS, the server's side. OpenSSL reads and writes the socket itself
// (through a BIO over the non-blocking descriptor) and buffers only while a record is in flight
// or waits for the socket, so an idle connection holds no buffer at all: the difference that
// lets one relay hold thousands of idle device sessions. Its executor is the connection's strand:
// every operation, the deadline and close run there, one step at a time. A read and a write may be
// in progress at once (the WebSocket's reader and writer); two reads or two writes may not.
class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) noexcept = default;
  // Closes the socket: what is still pending ends with operation_aborted.
  ~TlsStream();

  executor_type get_executor() const;
  boost::asio::ip::tcp::socket& socket();
  SSL* native_handle() const;

  // A deadline for the operations in progress and those started before it passes: then the
  // socket is closed and they end with boost::beast::error::timeout. Each call replaces the last.
  void expires_after(Duration timeout);
  void expires_never();
  // Closes the socket at once; safe on a moved-from stream.
  void close();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto first = boost::asio::buffer_sequence_begin(buffers);
    auto last = boost::asio::buffer_sequence_end(buffers);
    boost::asio::mutable_buffer target;
    for (; first != last && target.size() == 0; ++first)
      target = boost::asio::mutable_buffer(*first);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        tls_detail::StepOp<true>(state_, tls_detail::Step::kRead, target.data(), target.size()),
        token, tls_detail::socket_of(*state_));
  }

  // Writes at most one record: a sequence of small buffers (a frame header and its payload, an
  // HTTP header and a short body) is copied into one, so that it goes out as one record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto first = boost::asio::buffer_sequence_begin(buffers);
    auto last = boost::asio::buffer_sequence_end(buffers);
    boost::asio::const_buffer head;
    for (; first != last && head.size() == 0; ++first) head = boost::asio::const_buffer(*first);
    tls_detail::StepOp<true> op(state_, tls_detail::Step::kWrite, const_cast<void*>(head.data()),
                                head.size());
    if (head.size() < kRecordSize && first != last) {
      std::size_t total = head.size();
      for (auto it = first; it != last && total < kRecordSize; ++it) {
        total += boost::asio::const_buffer(*it).size();
      }
      total = std::min(total, kRecordSize);
      op.gathered = std::make_unique<char[]>(total);
      std::memcpy(op.gathered.get(), head.data(), head.size());
      std::size_t at = head.size();
      for (; first != last && at < total; ++first) {
        boost::asio::const_buffer b(*first);
        std::size_t n = std::min(b.size(), total - at);
        std::memcpy(op.gathered.get() + at, b.data(), n);
        at += n;
      }
      op.data = op.gathered.get();
      op.size = total;
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        std::move(op), token, tls_detail::socket_of(*state_));
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::StepOp<false>(state_, tls_detail::Step::kHandshake, nullptr, 0), token,
        tls_detail::socket_of(*state_));
  }

  // Sends close_notify, ends the sending direction and reads until the peer closes (so that
  // nothing it sent last turns the close into a reset that could cost it the last answer), then
  // closes the socket. Bounded by the deadline.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        tls_detail::StepOp<false>(state_, tls_detail::Step::kShutdown, nullptr, 0), token,
        tls_detail::socket_of(*state_));
  }

 private:
  static constexpr std::size_t kRecordSize = 16384;
  std::shared_ptr<tls_detail::State> state_;
};

// The customisation points through which a WebSocket stream ends its connection.
void beast_close_socket(TlsStream& stream);
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace corvane::relay
