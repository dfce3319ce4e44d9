#include "relay/ops/metrics_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/os_error.h"
#include "common/use_nothrow.h"
#include "relay/ops/metrics.h"

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = std::size_t{8} * 1024;
constexpr auto kConnectionTime = std::chrono::seconds(10);

}  // namespace

struct MetricsListener::Impl : std::enable_shared_from_this<MetricsListener::Impl> {
  Impl(asio::io_context& io, Handlers handlers)
      : io(io), acceptor(io), handlers(std::move(handlers)) {}

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // EMFILE and the like: the next accept may succeed
      asio::co_spawn(asio::make_strand(io), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(kConnectionTime);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    (void)n;
    if (read_ec) co_return;
    const auto& req = parser.get();
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "method not allowed\n";
    } else if (target == "/metrics") {
      res.result(http::status::ok);
      res.set(http::field::content_type, kMetricsContentType);
      res.body() = handlers.metrics ? handlers.metrics() : std::string();
    } else if (target == "/healthz") {
      bool draining = handlers.draining && handlers.draining();
      bool ok = !draining && (!handlers.healthy || handlers.healthy());
      res.result(ok ? http::status::ok : http::status::service_unavailable);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      std::string why = !ok && handlers.why_unhealthy ? handlers.why_unhealthy() : std::string();
      if (draining) {
        res.body() = "draining\n";
      } else {
        res.body() = ok ? "ok\n" : why.empty() ? "unhealthy\n" : "unhealthy: " + why + "\n";
      }
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found\n";
    }
    res.set(http::field::cache_control, "no-store");
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();
    auto [write_ec, written] = co_await http::async_write(stream, res, use_nothrow);
    (void)write_ec;
    (void)written;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  Handlers handlers;
  std::uint16_t port = 0;  // bound
};

Result<std::unique_ptr<MetricsListener>> MetricsListener::create(asio::io_context& io,
                                                                 const std::string& address,
                                                                 std::uint16_t port,
                                                                 Handlers handlers) {
  auto impl = std::make_shared<Impl>(io, std::move(handlers));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  std::string where = address + ":" + std::to_string(port);
  if (ec) return make_error("bad metrics address " + where);
  tcp::endpoint endpoint(ip, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error("cannot listen for metrics on " + where + ": " + os_error_text(ec));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<MetricsListener>(new MetricsListener(std::move(impl)));
}

MetricsListener::MetricsListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsListener::~MetricsListener() { stop(); }

std::uint16_t MetricsListener::port() const { return impl_->port; }

void MetricsListener::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

void MetricsListener::stop() {
  // The acceptor belongs to its strand; stop may be called from any thread.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace corvane::relay
