#include "relay/ops/metrics_listener.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

Reply fetch(std::uint16_t port, http::verb method, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(socket, buffer, parser);
  auto& res = parser.get();
  return Reply{res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

TEST(MetricsListener, ServesMetricsAndHealthOnItsOwnPort) {
  asio::io_context io;
  std::atomic<bool> healthy{true};
  std::atomic<bool> say_why{false};
  std::atomic<bool> draining{false};
  auto listener = MetricsListener::create(
      io, "127.0.0.1", 0,
      {[] { return std::string("corvane_relay_devices_online 1\n"); },
       [&] { return healthy.load(); },
       [&] { return say_why ? std::string("cut off from NATS") : std::string(); },
       [&] { return draining.load(); }});
  ASSERT_TRUE(listener.ok()) << listener.error();
  (*listener)->start();
  std::thread runner([&] { io.run(); });

  std::uint16_t port = (*listener)->port();
  auto metrics = fetch(port, http::verb::get, "/metrics");
  EXPECT_EQ(metrics.status, 200u);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics.body, "corvane_relay_devices_online 1\n");
  auto health = fetch(port, http::verb::get, "/healthz?probe=1");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok\n");
  healthy = false;
  health = fetch(port, http::verb::get, "/healthz");
  EXPECT_EQ(health.status, 503u);
  EXPECT_EQ(health.body, "unhealthy\n");
  say_why = true;
  health = fetch(port, http::verb::get, "/healthz");
  EXPECT_EQ(health.status, 503u);
  EXPECT_EQ(health.body, "unhealthy: cut off from NATS\n");
  // A drain says so, healthy or not.
  for (const bool was_healthy : {false, true}) {
    healthy = was_healthy;
    draining = true;
    health = fetch(port, http::verb::get, "/healthz");
    EXPECT_EQ(health.status, 503u);
    EXPECT_EQ(health.body, "draining\n");
  }
  EXPECT_EQ(fetch(port, http::verb::head, "/metrics").status, 200u);
  EXPECT_EQ(fetch(port, http::verb::get, "/").status, 404u);
  EXPECT_EQ(fetch(port, http::verb::post, "/metrics").status, 405u);

  asio::post(io, [&] { (*listener)->stop(); });
  runner.join();

  auto again = MetricsListener::create(io, "127.0.0.1", 0, {});
  ASSERT_TRUE(again.ok());
  auto clash = MetricsListener::create(io, "127.0.0.1", (*again)->port(), {});
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error(),
            "cannot listen for metrics on 127.0.0.1:" + std::to_string((*again)->port()) +
                ": Address already in use (os error 98)");
  EXPECT_EQ(MetricsListener::create(io, "localhost", 1, {}).error(),
            "bad metrics address localhost:1");
}

}  // namespace
}  // namespace corvane::relay
