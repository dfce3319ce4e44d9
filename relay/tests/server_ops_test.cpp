// The relay server as an operator runs it: a certificate renewed under a running relay, and
// clients behind a load balancer that speaks PROXY protocol v2.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <optional>
#include <thread>

#include "relay/server.h"
#include "relay/tests/running_relay.h"
#include "support/temp_home.h"
#include "support/test_certs.h"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using corvane::testing::write_file_bytes;

struct Answer {
  unsigned status = 0;  // 0: no HTTP answer
  std::string issuer;   // common name of the issuer of the certificate the relay presented
};

class Client {
 public:
  Client(std::uint16_t port, const std::vector<std::string>& cas, const std::string& proxy_header)
      : tls_(ssl::context::tls_client), stream_(io_, tls_) {
    for (const auto& ca : cas) tls_.add_certificate_authority(asio::buffer(ca));
    tls_.set_verify_mode(ssl::verify_peer);
    beast::get_lowest_layer(stream_).connect({asio::ip::make_address("127.0.0.1"), port});
    if (!proxy_header.empty())
      asio::write(beast::get_lowest_layer(stream_), asio::buffer(proxy_header));
    SSL_set_tlsext_host_name(stream_.native_handle(), "localhost");
    beast::error_code ec;
    stream_.handshake(ssl::stream_base::client, ec);
    connected_ = !ec;
  }

  Answer request(http::verb method, const std::string& target, const std::string& body = {}) {
    Answer answer;
    if (!connected_) return answer;
    X509* peer = SSL_get1_peer_certificate(stream_.native_handle());
    if (peer != nullptr) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_issuer_name(peer), NID_commonName, cn, sizeof cn);
      answer.issuer = cn;
      X509_free(peer);
    }
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "localhost");
    req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return answer;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream_, buffer, res, ec);
    if (!ec) answer.status = res.result_int();
    return answer;
  }

 private:
  asio::io_context io_;
  ssl::context tls_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  bool connected_ = false;
};

std::string proxy_v4(const std::array<unsigned char, 4>& source) {
  std::string h("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x11\x00\x0C", 16);
  h.append(reinterpret_cast<const char*>(source.data()), 4);
  h += std::string("\x7F\x00\x00\x01\x30\x39\x01\xBB", 8);  // to 127.0.0.1, ports 12345 → 443
  return h;
}

ServerOptions base_options(const std::filesystem::path& dir) {
  ServerOptions o;
  o.listen_port = 0;
  o.metrics = false;
  o.data = dir / "devices.db";
  o.cert_file = dir / "cert.pem";
  o.key_file = dir / "key.pem";
  // These tests reach endpoints by address alone.
  o.require_sign_in = false;
  return o;
}

TEST(RelayServerOps, SighupReloadServesTheRenewedCertificateAndKeepsConnections) {
  corvane::testing::TempHome home;
  auto first_ca = corvane::testing::make_test_ca("first CA");
  auto second_ca = corvane::testing::make_test_ca("second CA");
  auto first = corvane::testing::make_server_cert(first_ca, {});
  auto second = corvane::testing::make_server_cert(second_ca, {});
  write_file_bytes(home.path() / "cert.pem", first.cert);
  write_file_bytes(home.path() / "key.pem", first.key);
  RunningRelay relay(base_options(home.path()));
  ASSERT_TRUE(relay.server);
  std::uint16_t port = relay.server->port();
  std::vector<std::string> cas = {first_ca.cert, second_ca.cert};

  Client open_before(port, cas, "");
  EXPECT_EQ(open_before.request(http::verb::get, "/").issuer, "first CA");

  write_file_bytes(home.path() / "cert.pem", second.cert);
  write_file_bytes(home.path() / "key.pem", second.key);
  ASSERT_TRUE(relay.server->reload_certificate().ok());
  auto renewed = Client(port, cas, "").request(http::verb::get, "/");
  EXPECT_EQ(renewed.status, 200u);
  EXPECT_EQ(renewed.issuer, "second CA");
  // The connection from before goes on with its own session.
  auto still = open_before.request(http::verb::get, "/");
  EXPECT_EQ(still.status, 200u);
  EXPECT_EQ(still.issuer, "first CA");

  // A half-renewed pair is refused, and the last good one stays.
  write_file_bytes(home.path() / "key.pem", first.key);
  auto mismatch = relay.server->reload_certificate();
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "the key " + (home.path() / "key.pem").string() +
                                  " does not match the certificate " +
                                  (home.path() / "cert.pem").string());
  write_file_bytes(home.path() / "cert.pem", "not a certificate");
  auto garbage = relay.server->reload_certificate();
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().rfind(
                "cannot load the certificate " + (home.path() / "cert.pem").string() + ": ", 0),
            0u)
      << garbage.error();
  EXPECT_EQ(Client(port, cas, "").request(http::verb::get, "/").issuer, "second CA");
}

TEST(RelayServerOps, ABalancersClientsAreRateLimitedByTheAddressItsHeaderCarries) {
  corvane::testing::TempHome home;
  auto ca = corvane::testing::make_test_ca("test CA");
  auto leaf = corvane::testing::make_server_cert(ca, {});
  write_file_bytes(home.path() / "cert.pem", leaf.cert);
  write_file_bytes(home.path() / "key.pem", leaf.key);
  ServerOptions options = base_options(home.path());
  options.proxy_from = parse_cidr_list("127.0.0.0/8").value();
  options.register_burst = 1;
  options.register_per_minute = 0.001;
  options.handshake_timeout = std::chrono::seconds(2);
  RunningRelay relay(options);
  ASSERT_TRUE(relay.server);
  std::uint16_t port = relay.server->port();
  const std::vector<std::string> cas = {ca.cert};
  const std::string body = R"({"deviceId":"d"})";
  auto register_from = [&](const std::string& header) {
    return Client(port, cas, header).request(http::verb::post, "/auth/register", body).status;
  };

  EXPECT_EQ(register_from(proxy_v4({192, 0, 2, 1})), 200u);
  EXPECT_EQ(register_from(proxy_v4({192, 0, 2, 1})), 429u);
  EXPECT_EQ(register_from(proxy_v4({192, 0, 2, 2})), 200u);
  // The balancer's own health check (LOCAL) counts as the balancer.
  const std::string local("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x20\x00\x00\x00", 16);
  EXPECT_EQ(register_from(local), 200u);
  EXPECT_EQ(register_from(local), 429u);
  // From a balancer address, a connection without the header is dropped before TLS.
  EXPECT_EQ(register_from(""), 0u);
}

}  // namespace
}  // namespace corvane::relay
