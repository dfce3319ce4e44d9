// The relay's own TLS stream against Asio's client stream over loopback: data both ways with a
// read and a write in flight at once, deadlines, and how each kind of end is reported.
#include "relay/http/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <optional>
#include <string>

#include "support/test_certs.h"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed) % 251);
  return text;
}

class TlsStreamTest : public ::testing::Test {
 protected:
  TlsStreamTest() : server_tls_(ssl::context::tls_server), client_tls_(ssl::context::tls_client) {
    auto ca = corvane::testing::make_test_ca("tls stream test CA");
    auto leaf = corvane::testing::make_server_cert(ca, {});
    server_tls_.use_certificate_chain(asio::buffer(leaf.cert));
    server_tls_.use_private_key(asio::buffer(leaf.key), ssl::context::pem);
    client_tls_.add_certificate_authority(asio::buffer(ca.cert));
    client_tls_.set_verify_mode(ssl::verify_peer);
  }

  // A connected pair: the relay's stream (on a strand, as the server makes it) and a client's
  // socket, not yet in TLS.
  void connect() {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.emplace(io_, client_tls_);
    client_->next_layer().connect(acceptor.local_endpoint());
    tcp::socket accepted(asio::make_strand(io_));
    acceptor.accept(accepted);
    server_.emplace(std::move(accepted), server_tls_);
  }

  // Both handshakes, run to the end.
  void handshake() {
    connect();
    error_code server_ec, client_ec;
    asio::co_spawn(
        server_->get_executor(),
        [&]() -> asio::awaitable<void> {
          std::tie(server_ec) = co_await server_->async_handshake(use_nothrow);
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          std::tie(client_ec) =
              co_await client_->async_handshake(ssl::stream_base::client, use_nothrow);
        },
        asio::detached);
    run();
    ASSERT_FALSE(server_ec) << server_ec.message();
    ASSERT_FALSE(client_ec) << client_ec.message();
  }

  // One read on the relay's side, run to its end.
  error_code read_once() {
    error_code ec;
    asio::co_spawn(
        server_->get_executor(),
        [&]() -> asio::awaitable<void> {
          char byte = 0;
          std::size_t n = 0;
          std::tie(ec, n) = co_await server_->async_read_some(asio::buffer(&byte, 1), use_nothrow);
        },
        asio::detached);
    run();
    return ec;
  }

  void run() {
    io_.restart();
    io_.run();
  }

  asio::io_context io_;
  ssl::context server_tls_;
  ssl::context client_tls_;
  std::optional<TlsStream> server_;
  std::optional<ssl::stream<tcp::socket>> client_;
};

TEST_F(TlsStreamTest, CarriesMegabytesBothWaysWithAReadAndAWriteInFlightAtOnce) {
  handshake();
  const std::string up = pattern(3u << 20, 1);    // client to relay
  const std::string down = pattern(5u << 20, 2);  // relay to client, beyond the socket buffers
  std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
  error_code read_ec, write_ec, client_read_ec, client_write_ec;
  auto& server = *server_;
  asio::co_spawn(
      server.get_executor(),
      [&]() -> asio::awaitable<void> {
        std::size_t n = 0;
        std::tie(read_ec, n) = co_await asio::async_read(server, asio::buffer(got_up), use_nothrow);
      },
      asio::detached);
  asio::co_spawn(
      server.get_executor(),
      [&]() -> asio::awaitable<void> {
        // A small head and a large body: written as records in order.
        std::array<asio::const_buffer, 2> parts = {asio::buffer(down.data(), 7),
                                                   asio::buffer(down.data() + 7, down.size() - 7)};
        std::size_t n = 0;
        std::tie(write_ec, n) = co_await asio::async_write(server, parts, use_nothrow);
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::size_t n = 0;
        std::tie(client_write_ec, n) =
            co_await asio::async_write(*client_, asio::buffer(up), use_nothrow);
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        std::size_t n = 0;
        std::tie(client_read_ec, n) =
            co_await asio::async_read(*client_, asio::buffer(got_down), use_nothrow);
      },
      asio::detached);
  run();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_FALSE(client_read_ec) << client_read_ec.message();
  EXPECT_FALSE(client_write_ec) << client_write_ec.message();
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

TEST_F(TlsStreamTest, APassedDeadlineEndsTheReadWithTimeoutAndClosesTheSocket) {
  handshake();
  server_->expires_after(std::chrono::milliseconds(20));
  EXPECT_EQ(read_once(), boost::beast::error::timeout);
  EXPECT_FALSE(server_->socket().is_open());

  // A replaced deadline no longer counts.
  connect();
  server_->expires_after(std::chrono::milliseconds(1));
  server_->expires_never();
  error_code handshake_ec = asio::error::would_block;
  asio::co_spawn(
      server_->get_executor(),
      [&]() -> asio::awaitable<void> {
        std::tie(handshake_ec) = co_await server_->async_handshake(use_nothrow);
      },
      asio::detached);
  asio::steady_timer later(io_, std::chrono::milliseconds(50));
  later.async_wait([&](error_code) { client_->next_layer().close(); });
  run();
  EXPECT_NE(handshake_ec, boost::beast::error::timeout) << handshake_ec.message();
  EXPECT_TRUE(handshake_ec);  // ended by the client's close instead
}

TEST_F(TlsStreamTest, TellsACleanEndFromATruncatedOne) {
  handshake();
  // The client's close_notify; its wait for the relay's own ends when the test closes it.
  asio::co_spawn(
      io_, [&]() -> asio::awaitable<void> { co_await client_->async_shutdown(use_nothrow); },
      asio::detached);
  error_code clean;
  asio::co_spawn(
      server_->get_executor(),
      [&]() -> asio::awaitable<void> {
        char byte = 0;
        std::size_t n = 0;
        std::tie(clean, n) = co_await server_->async_read_some(asio::buffer(&byte, 1), use_nothrow);
        client_->next_layer().close();
      },
      asio::detached);
  run();
  EXPECT_EQ(clean, asio::error::eof) << clean.message();

  // The client's end without close_notify.
  handshake();
  client_->next_layer().shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_once(), ssl::error::stream_truncated);
}

TEST_F(TlsStreamTest, AHandshakeWithAPeerThatSpeaksNoTlsFails) {
  connect();
  asio::write(client_->next_layer(), asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  error_code ec;
  asio::co_spawn(
      server_->get_executor(),
      [&]() -> asio::awaitable<void> {
        std::tie(ec) = co_await server_->async_handshake(use_nothrow);
      },
      asio::detached);
  run();
  EXPECT_TRUE(ec);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
}

TEST_F(TlsStreamTest, ShutdownSendsCloseNotifyAndReturnsOnceThePeerHasClosed) {
  handshake();
  error_code server_ec = asio::error::would_block, client_ec;
  asio::co_spawn(
      server_->get_executor(),
      [&]() -> asio::awaitable<void> {
        server_->expires_after(std::chrono::seconds(30));
        std::tie(server_ec) = co_await server_->async_shutdown(use_nothrow);
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        char byte = 0;
        std::size_t n = 0;
        std::tie(client_ec, n) =
            co_await client_->async_read_some(asio::buffer(&byte, 1), use_nothrow);
        client_->next_layer().close();
      },
      asio::detached);
  run();
  EXPECT_EQ(client_ec, asio::error::eof) << client_ec.message();
  EXPECT_FALSE(server_ec) << server_ec.message();
  EXPECT_FALSE(server_->socket().is_open());
}

TEST_F(TlsStreamTest, AMovedFromStreamClosesNothing) {
  handshake();
  TlsStream moved(std::move(*server_));
  server_->close();  // the moved-from one: no effect on the connection
  EXPECT_TRUE(moved.socket().is_open());
  server_.reset();
  EXPECT_TRUE(moved.socket().is_open());
}

}  // namespace
}  // namespace corvane::relay
