#include "relay/http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace corvane::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace tls_detail {

struct State {
  State(tcp::socket s, SSL_CTX* context)
      : socket(std::move(s)), ssl(SSL_new(context)), deadline(socket.get_executor()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { SSL_free(ssl); }

  tcp::socket socket;
  SSL* ssl;
  asio::steady_timer deadline;
  error_code io_error;  // what the BIO's last system call failed with
  // Records the socket did not take at once: sending is in an Asio write, pending waits behind
  // it. Both empty (no memory) whenever the socket keeps up.
  std::string sending;
  std::string pending;
  char peek = 0;
  bool expired = false;
  bool close_sent = false;
  bool failed = false;  // after a fatal TLS error OpenSSL must not be asked for close_notify
};

namespace {

// The BIO between OpenSSL and the socket: plain recv and send on the non-blocking descriptor,
// which is looked up on every call, so that a closed socket (whose number the system may have
// given to another connection already) is never read or written.
int bio_read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  if (!state->socket.is_open()) {
    state->io_error = asio::error::bad_descriptor;
    return 0;
  }
  ssize_t n = ::recv(state->socket.native_handle(), data, size, 0);
  if (n > 0) {
    *done = static_cast<std::size_t>(n);
    return 1;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      BIO_set_retry_read(bio);
    } else {
      state->io_error = error_code(errno, boost::system::system_category());
    }
  }
  return 0;  // n == 0: the peer closed its side
}

// Sends at once what the socket takes and keeps the rest for the writing step to drain, so
// OpenSSL never waits for the socket itself: a readiness wait cannot see a change that came
// before it began, and the drain's Asio write can.
int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  if (!state->socket.is_open()) {
    state->io_error = asio::error::bad_descriptor;
    return 0;
  }
  std::size_t sent = 0;
  if (state->sending.empty() && state->pending.empty()) {
    ssize_t n = ::send(state->socket.native_handle(), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      state->io_error = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
  state->pending.append(data + sent, size - sent);
  *done = size;
  return 1;
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
    BIO_meth_set_read_ex(m, &bio_read);
    BIO_meth_set_write_ex(m, &bio_write);
    BIO_meth_set_ctrl(m, &bio_ctrl);
    BIO_meth_set_create(m, &bio_create);
    return m;
  }();
  return method;
}

// An OpenSSL result as Asio's ssl::stream reports it, so that Beast's HTTP and WebSocket code
// tell a clean end (eof) from a truncated one.
Outcome classify(State& state, int result, std::size_t bytes) {
  switch (SSL_get_error(state.ssl, result)) {
    case SSL_ERROR_NONE:
      return {false, {}, bytes};
    case SSL_ERROR_WANT_READ:
      return {true, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {false, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
      state.failed = true;
      if (state.expired) return {false, boost::beast::error::timeout, 0};
      if (state.io_error) return {false, state.io_error, 0};
      return {false, asio::ssl::error::stream_truncated, 0};
    default: {
      state.failed = true;
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return {false, asio::ssl::error::stream_truncated, 0};
      // SSL_ERROR_WANT_WRITE among them, which the BIO never asks for.
      return {false, error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0};
    }
  }
}

// After close_notify: the sending direction ends, and what the peer still sends is read and
// dropped until it closes too.
Outcome linger(State& state) {
  if (!state.socket.is_open()) return {};
  error_code ignored;
  state.socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> scratch{};
  for (;;) {
    ssize_t n = ::recv(state.socket.native_handle(), scratch.data(), scratch.size(), 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {true, {}, 0};
    state.socket.close(ignored);
    state.deadline.cancel();
    return {};
  }
}

}  // namespace

tcp::socket& socket_of(State& state) { return state.socket; }

asio::mutable_buffer peek_buffer(State& state) { return asio::buffer(&state.peek, 1); }

asio::const_buffer start_drain(State& state, Step step) {
  if (step == Step::kRead || !state.sending.empty() || state.pending.empty()) return {};
  state.sending.swap(state.pending);
  return asio::buffer(state.sending);
}

void drained(State& state) { std::string().swap(state.sending); }

error_code wait_error(const State& state, const error_code& ec) {
  return state.expired ? error_code(boost::beast::error::timeout) : ec;
}

Outcome attempt(State& state, Step step, void* data, std::size_t size) {
  if (!state.socket.is_open() && !(step == Step::kShutdown && state.close_sent)) {
    return {false,
            state.expired ? error_code(boost::beast::error::timeout) : asio::error::bad_descriptor,
            0};
  }
  ERR_clear_error();
  state.io_error = {};
  std::size_t bytes = 0;
  switch (step) {
    case Step::kHandshake:
      return classify(state, SSL_do_handshake(state.ssl), 0);
    case Step::kRead: {
      if (size == 0) return {};
      int r = SSL_read_ex(state.ssl, data, size, &bytes);
      return classify(state, r, bytes);
    }
    case Step::kWrite: {
      if (size == 0) return {};
      int r = SSL_write_ex(state.ssl, data, size, &bytes);
      return classify(state, r, bytes);
    }
    case Step::kShutdown: {
      if (!state.close_sent && !state.failed) {
        int r = SSL_shutdown(state.ssl);
        if (r < 0) {
          Outcome o = classify(state, r, 0);
          if (o.want_read) return o;
        }
      }
      state.close_sent = true;
      // close_notify goes out before the sending direction ends.
      if (!state.sending.empty() || !state.pending.empty()) return {false, {}, 0, true};
      return linger(state);
    }
  }
  return {};
}

}  // namespace tls_detail

TlsStream::TlsStream(tcp::socket socket, asio::ssl::context& context)
    : state_(std::make_shared<tls_detail::State>(std::move(socket), context.native_handle())) {
  auto& state = *state_;
  error_code ignored;
  state.socket.non_blocking(true, ignored);
  BIO* bio = BIO_new(tls_detail::socket_bio_method());
  BIO_set_data(bio, state_.get());
  SSL_set_bio(state.ssl, bio, bio);
  SSL_set_accept_state(state.ssl);
  // Read-ahead fills the record buffer with one recv instead of one for each record's header
  // and one for its body; the buffers are freed whenever no record is in flight.
  SSL_set_read_ahead(state.ssl, 1);
  SSL_set_mode(state.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() { close(); }

TlsStream::executor_type TlsStream::get_executor() const { return state_->socket.get_executor(); }

tcp::socket& TlsStream::socket() { return state_->socket; }

SSL* TlsStream::native_handle() const { return state_->ssl; }

void TlsStream::expires_after(Duration timeout) {
  state_->expired = false;
  state_->deadline.expires_after(timeout);
  state_->deadline.async_wait([weak = std::weak_ptr<tls_detail::State>(state_)](error_code ec) {
    auto state = weak.lock();
    // A replaced deadline ends its wait with operation_aborted; only the one in force closes.
    if (ec || !state || state->deadline.expiry() > Clock::now()) return;
    state->expired = true;
    error_code ignored;
    state->socket.close(ignored);
  });
}

void TlsStream::expires_never() {
  state_->expired = false;
  state_->deadline.cancel();
}

void TlsStream::close() {
  if (!state_) return;
  error_code ignored;
  state_->socket.close(ignored);
  state_->deadline.cancel();
}

void beast_close_socket(TlsStream& stream) { stream.close(); }

}  // namespace corvane::relay
