// Taking connections: the listening socket, the accept loop, the caps of the connection table
// and the PROXY header of a load balancer's connections.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/os_error.h"
#include "common/use_nothrow.h"
#include "relay/http/client_address.h"
#include "relay/http/connection_table.h"
#include "relay/http/http_session.h"
#include "relay/http/proxy_protocol.h"
#include "relay/ops/counters.h"
#include "relay/ops/log.h"
#include "relay/server_impl.h"

namespace corvane::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connections taken from the listening queue after each awaited accept.
constexpr int kAcceptBurst = 64;

}  // namespace

Status Server::Impl::listen() {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options.listen_address, ec);
  if (ec) return make_error("bad listen address " + options.listen_address);
  tcp::endpoint ep(address, options.listen_port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return make_error("cannot listen on " + options.listen_address + ":" +
                      std::to_string(options.listen_port) + ": " + os_error_text(ec));
  bound_port = acceptor.local_endpoint(ec).port();
  return Ok{};
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer backoff(control);
  // Non-blocking, so that what else waits in the queue is taken at once below.
  boost::system::error_code nbec;
  acceptor.non_blocking(true, nbec);
  while (!stopped) {
    // Each connection gets its own strand: its session runs one step at a time, and sessions
    // run in parallel on the io threads.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped) break;
      // Out of descriptors and similar: wait instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(use_nothrow);
      continue;
    }
    take(std::move(socket));
    // A flood of connections (most of them refused by a cap) fills the queue; taking what is
    // already there without a wait each keeps a legitimate client's time in it short.
    for (int more = 0; more < kAcceptBurst && !stopped; ++more) {
      tcp::socket next(asio::make_strand(io));
      boost::system::error_code aec;
      acceptor.accept(next, aec);
      if (aec) break;
      take(std::move(next));
    }
  }
}

void Server::Impl::take(tcp::socket socket) {
  // Where a connection's client address is decided (behind a load balancer, by its PROXY
  // header in serve_proxied); every per-address rule uses this text.
  boost::system::error_code rec;
  auto remote = socket.remote_endpoint(rec);
  auto executor = socket.get_executor();
  auto on_error = [](const std::exception_ptr& e) {
    if (e) log_line("internal error in a connection");
  };
  if (!rec && cidr_contains(options.proxy_from, remote.address())) {
    asio::co_spawn(executor, serve_proxied(std::move(socket), remote.address()), on_error);
    return;
  }
  std::string client = rec ? std::string("?") : unmap_address(remote.address()).to_string();
  auto ticket = admit(client);
  if (!ticket) {
    boost::system::error_code cec;
    socket.close(cec);
    return;
  }
  asio::co_spawn(executor,
                 serve_connection(http, std::move(socket), std::move(client), std::move(ticket)),
                 on_error);
}

std::unique_ptr<ConnectionTable::Ticket> Server::Impl::admit(const std::string& client) {
  ConnectionTable::Refusal why{};
  auto ticket = connections->admit(address_key(client), &why);
  if (!ticket) {
    RelayCounters::add(why == ConnectionTable::Refusal::per_address
                           ? &counters.connections_refused_per_address
                           : &counters.connections_refused_total);
  }
  return ticket;
}

asio::awaitable<void> Server::Impl::serve_proxied(tcp::socket socket, asio::ip::address balancer) {
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(options.handshake_timeout);
  deadline.async_wait([&socket](const boost::system::error_code& ec) {
    if (!ec) socket.cancel();
  });
  std::string header(kProxyFixedSize, '\0');
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), use_nothrow);
  (void)n;
  ProxyParseResult parsed = ec ? ProxyParseResult{} : parse_proxy_v2(header);
  if (parsed.status == ProxyParse::kNeedMore && parsed.needed > header.size()) {
    std::size_t have = header.size();
    header.resize(parsed.needed);
    auto [rest_ec, m] = co_await asio::async_read(
        socket, asio::buffer(header.data() + have, header.size() - have), use_nothrow);
    (void)m;
    parsed = rest_ec ? ProxyParseResult{} : parse_proxy_v2(header);
  }
  deadline.cancel();
  if (parsed.status != ProxyParse::kComplete) {
    RelayCounters::add(&counters.proxy_headers_refused);
    co_return;
  }
  std::string client = parsed.header.source.value_or(unmap_address(balancer)).to_string();
  auto ticket = admit(client);
  if (!ticket) co_return;
  co_await serve_connection(http, std::move(socket), std::move(client), std::move(ticket));
}

}  // namespace corvane::relay
