#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstddef>
#include <string>

#include "relay/clock.h"
#include "relay/devices/timing.h"
#include "relay/http/connection_table.h"
#include "relay/ops/counters.h"

namespace corvane::relay {

struct RouteContext;
struct DeviceSessionContext;

struct HttpSessionSettings {
  Duration handshake_timeout = std::chrono::seconds(15);
  Duration header_timeout = std::chrono::seconds(30);
  Duration body_timeout = std::chrono::seconds(120);
  Duration write_timeout = std::chrono::seconds(300);
  // An answer a route may stream (LongAnswer) and that is still out this long becomes an event
  // stream, which carries an event this often until the answer.
  Duration stream_after = std::chrono::seconds(10);
  Duration progress_every = std::chrono::seconds(15);
};

struct HttpSessionContext {
  HttpSessionSettings settings;
  boost::asio::ssl::context* tls = nullptr;
  const RouteContext* routes = nullptr;
  const DeviceSessionContext* devices = nullptr;
  RequestTimings* timings = &RequestTimings::off();
  RelayCounters* counters = &RelayCounters::discarded();
  // Set while the relay drains before a stop: every response closes its connection, and
  // devices are turned away (they sign in at another node).
  const std::atomic<bool>* draining = nullptr;
  // HTTP requests whose header has been read and whose response is not written yet.
  std::atomic<std::size_t>* in_progress = nullptr;
};

// Serves one accepted connection until it ends: the TLS handshake, then HTTP/1.1 requests one
// after another (header and body limits and time-outs, draining refused bodies), each answered
// by handle_request; a device's WebSocket upgrade hands the stream to run_device_session. client
// is the address every per-address rule applies to. Runs on the socket's executor, which must
// be the connection's own strand. ticket is the connection's place in the ConnectionTable, held
// until the connection ends.
boost::asio::awaitable<void> serve_connection(const HttpSessionContext& ctx,
                                              boost::asio::ip::tcp::socket socket,
                                              std::string client,
                                              std::unique_ptr<ConnectionTable::Ticket> ticket);

}  // namespace corvane::relay
