// Client ID metadata documents fetched over real TLS from a loopback server, which answers
// each path its own way; and which addresses the fetch may reach at all.
#include "relay/http/client_documents.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "common/use_nothrow.h"
#include "support/test_certs.h"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TEST(ClientDocumentAddresses, OnlyPublicHostsMayBeFetchedFrom) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.169.254", false},  // cloud metadata service
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::a9fe:a9fe", false},  // NAT64 of 169.254.169.254
      {"2002:c0a8:0101::1", false},   // 6to4 of 192.168.1.1
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_address(asio::ip::make_address(c.address)), c.is_public) << c.address;
  }
}

// A loopback HTTPS server; each request's path picks its answer.
class DocumentServer {
 public:
  explicit DocumentServer(asio::io_context& io)
      : io_(io),
        tls_(ssl::context::tls_server),
        acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    ca = corvane::testing::make_test_ca("document test CA");
    auto leaf = corvane::testing::make_server_cert(ca, {});
    tls_.use_certificate_chain(asio::buffer(leaf.cert));
    tls_.use_private_key(asio::buffer(leaf.key), ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
  }
  std::string url(const char* host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  corvane::testing::PemPair ca;
  std::atomic<int> requests{0};

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // The document names the URL it was asked at, as a real client's does.
  static std::string answer_for(const std::string& host, const std::string& path) {
    const std::string self = "https://" + host + path;
    if (path == "/big.json")
      return R"({"client_id":")" + self +
             R"(","redirect_uris":["http://127.0.0.1/cb"],"client_name":")" +
             std::string(20000, 'x') + "\"}";
    if (path == "/malformed.json") return "{\"client_id\": ";
    if (path == "/other-id.json")
      return R"({"client_id":"https://elsewhere.example/c.json","redirect_uris":["http://127.0.0.1/cb"]})";
    return R"({"client_id":")" + self +
           R"(","client_name":"Test Client","client_uri":"https://client.example","redirect_uris":["http://127.0.0.1/cb"]})";
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, use_nothrow);
    if (hs) co_return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [read_ec, n] = co_await http::async_read(stream, buffer, req, use_nothrow);
    if (read_ec) co_return;
    ++requests;
    std::string path(req.target());
    if (path == "/slow.json") {
      asio::steady_timer wait(io_, std::chrono::seconds(5));
      co_await wait.async_wait(use_nothrow);
      co_return;
    }
    http::response<http::string_body> res{
        path == "/missing.json" ? http::status::not_found : http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = answer_for(std::string(req[http::field::host]), path);
    res.prepare_payload();
    co_await http::async_write(stream, res, use_nothrow);
    co_await stream.async_shutdown(use_nothrow);
  }

  asio::io_context& io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

class ClientDocumentsTest : public ::testing::Test {
 protected:
  HttpsClientDocuments::Options options(bool allow_private) {
    HttpsClientDocuments::Options o;
    o.timeout = std::chrono::milliseconds(300);
    o.max_bytes = 4096;
    o.allow_private_addresses = allow_private;
    o.extra_ca_pem = server_.ca.cert;
    return o;
  }
  Result<ClientMetadata> fetch(HttpsClientDocuments& documents, const std::string& url) {
    std::optional<Result<ClientMetadata>> got;
    documents.fetch(url, [&](Result<ClientMetadata> r) { got = std::move(r); });
    io_.restart();
    while (!got && io_.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    if (!got) return make_error("no answer");
    return std::move(*got);
  }

  asio::io_context io_;
  DocumentServer server_{io_};
};

TEST_F(ClientDocumentsTest, AUsableDocumentIsReadOnceAndKept) {
  HttpsClientDocuments documents(io_, options(true));
  for (const char* host : {"127.0.0.1", "localhost", "127.0.0.1"}) {
    auto got = fetch(documents, server_.url(host, "/client.json"));
    ASSERT_TRUE(got) << host << ": " << got.error();
    EXPECT_EQ(got->client_name, "Test Client");
    EXPECT_EQ(got->client_uri, "https://client.example");
    EXPECT_EQ(got->redirect_uris, std::vector<std::string>{"http://127.0.0.1/cb"});
  }
  EXPECT_EQ(server_.requests, 2) << "a document asked for again is served from the cache";
  server_.stop();
  EXPECT_TRUE(fetch(documents, server_.url("localhost", "/client.json")));
}

TEST_F(ClientDocumentsTest, DocumentsThatCannotBeUsedAreRefused) {
  struct Case {
    const char* path;
    bool allow_private;
    const char* error;
  };
  const Case cases[] = {
      {"/client.json", false, "the client's metadata document is not on a public address"},
      {"/big.json", true, "the client's metadata document is larger than 4096 bytes"},
      {"/slow.json", true, "the client's metadata document did not arrive in time"},
      {"/missing.json", true, "the client's metadata document answered HTTP 404"},
      {"/other-id.json", true, ""},
      {"/malformed.json", true, ""},
  };
  for (const auto& c : cases) {
    HttpsClientDocuments documents(io_, options(c.allow_private));
    auto got = fetch(documents, server_.url("127.0.0.1", c.path));
    ASSERT_FALSE(got) << c.path;
    if (*c.error != '\0') {
      EXPECT_EQ(got.error(), c.error) << c.path;
    } else {
      EXPECT_NE(got.error(), "no answer") << c.path;
    }
  }
  // A certificate nobody vouches for is refused too.
  auto o = options(true);
  o.extra_ca_pem.clear();
  HttpsClientDocuments untrusting(io_, o);
  auto got = fetch(untrusting, server_.url("127.0.0.1", "/client.json"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the client's metadata document is not served over valid TLS");
}

}  // namespace
}  // namespace corvane::relay
