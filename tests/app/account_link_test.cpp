// The account link end to end: the Core registered at a real corvane-relay on the build's relay
// port (CTest RESOURCE_LOCK relay_port), the browser a stand-in for xdg-open that records the
// address it is handed, and that address then opened as a browser would.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <future>

#include "app/core.h"
#include "config/config_store.h"
#include "config/relay_host.h"
#include "relay/server.h"
#include "relay/tests/running_relay.h"
#include "support/loop_test_support.h"
#include "support/recording_opener.h"
#include "support/temp_home.h"
#include "support/test_certs.h"

namespace corvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

std::optional<std::uint16_t> build_relay_port() {
  const auto hp = config::split_host_port(config::relay_host());
  if (hp.host != "localhost") return std::nullopt;
  try {
    return static_cast<std::uint16_t>(std::stoul(hp.port));
  } catch (...) {
    return std::nullopt;
  }
}

struct Page {
  unsigned status = 0;  // 0: no answer
  std::string set_cookie;
  std::string body;
};

// One GET over TLS as a browser sends it, trusting the test CA (SSL_CERT_FILE).
Page fetch(std::uint16_t port, const std::string& target, const std::string& cookie = {}) {
  asio::io_context io;
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(std::getenv("SSL_CERT_FILE"));
  tls.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  Page page;
  beast::error_code ec;
  beast::get_lowest_layer(stream).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return page;
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return page;
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "localhost:" + std::to_string(port));
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  http::write(stream, req, ec);
  if (ec) return page;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return page;
  page.status = res.result_int();
  page.set_cookie = std::string(res[http::field::set_cookie]);
  page.body = res.body();
  return page;
}

class AccountLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = process_cert_dir();
    const auto port = build_relay_port();
    if (!port) GTEST_SKIP() << "the build's relay host is not on this machine";
    port_ = *port;
    ASSERT_TRUE(browser_.ok());

    relay::ServerOptions options;
    options.listen_port = port_;
    options.metrics = false;
    options.threads = 2;
    options.data = home_.path() / "relay" / "devices.db";
    options.cert_file = certs / "server.pem";
    options.key_file = certs / "server-key.pem";
    relay_ = std::make_unique<relay::RunningRelay>(std::move(options));
    ASSERT_TRUE(relay_->server) << "cannot run a relay on 127.0.0.1:" << port_;
  }

  Result<std::string> call(app::Core& core, std::string_view command) {
    std::promise<Result<std::string>> promise;
    auto future = promise.get_future();
    core.call(command, Json::object(),
              [&promise](Result<std::string> r) { promise.set_value(std::move(r)); });
    return future.get();
  }

  TempHome home_;
  RecordingOpener browser_{home_.path()};
  std::uint16_t port_ = 0;
  std::unique_ptr<relay::RunningRelay> relay_;
  RecordingAppHandle handle_;
};

TEST_F(AccountLinkTest, TheOpenedLinkCarriesNoTokenAndOpensTheAccountPageOnceOnly) {
  app::Core core(handle_, {});
  auto registered = call(core, "register_device");
  ASSERT_TRUE(registered.ok()) << registered.error();
  const auto config = config::parse_config(*registered);
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(eventually([&] {
    const auto seen = statuses(handle_);
    return !seen.empty() && seen.back() == "connected";
  }));

  const std::string page = "https://localhost:" + std::to_string(port_) + "/account";
  for (int round = 1; round <= 2; ++round) {
    auto asked = call(core, "open_account_page");
    ASSERT_TRUE(asked.ok()) << asked.error();
    EXPECT_EQ(*asked, "null");
    ASSERT_TRUE(
        eventually([&] { return browser_.opened().size() == static_cast<std::size_t>(round); }));
    const std::string link = browser_.opened().back();
    ASSERT_EQ(link.rfind(page + "?code=", 0), 0u) << link;
    EXPECT_EQ(link.find(config->token), std::string::npos) << "the token stays in the agent";
    const std::string target = link.substr(page.size() - std::string("/account").size());

    const Page first = fetch(port_, target);
    EXPECT_EQ(first.status, 303u);
    ASSERT_EQ(first.set_cookie.rfind("corvane_account=", 0), 0u) << first.set_cookie;
    const std::string cookie = first.set_cookie.substr(0, first.set_cookie.find(';'));
    const Page account = fetch(port_, "/account", cookie);
    EXPECT_EQ(account.status, 200u);
    EXPECT_NE(account.body.find("<code>" + config->username + "</code>"), std::string::npos)
        << account.body;

    // Opened again (history, a copied link, another local user): no session.
    const Page again = fetch(port_, target);
    EXPECT_EQ(again.status, 303u);
    EXPECT_EQ(again.set_cookie, "");
  }

  // About ten a minute per device (a slow run may earn one more meanwhile): the relay then
  // refuses, and nothing is opened.
  std::size_t asked = 2;
  Result<std::string> refused = std::string();
  while (refused.ok() && asked < 20) {
    refused = call(core, "open_account_page");
    if (refused.ok()) ++asked;
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_GE(asked, 10u);
  EXPECT_EQ(refused.error(), "too many login codes; try again in a minute");
  ASSERT_TRUE(eventually([&] { return browser_.opened().size() == asked; }));
  for (const auto& link : browser_.opened()) EXPECT_EQ(link.find(config->token), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
