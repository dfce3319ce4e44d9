#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/capabilities.h"
#include "relay/clock.h"
#include "relay/devices/login_code_requests.h"
#include "relay/devices/timing.h"
#include "relay/http/connection_table.h"
#include "relay/http/tls_stream.h"

namespace corvane::relay {

class DeviceLinks;
class RelayRequests;
class RequestRouter;

struct DeviceSessionSettings {
  Duration handshake_timeout = std::chrono::seconds(15);
  Duration ping_interval = std::chrono::seconds(30);
  Duration ping_timeout = std::chrono::seconds(60);
  std::size_t max_frame = 512u << 20;  // read_file and shell results can be large
  // What the relay offers every device in the upgrade answer; empty: no header at all.
  Capabilities offer;
};

// What this relay offers every device: up to 8 requests at once per device, and a
// notifications/cancelled for every request it gives up on; with clients, answers to the
// device's requests about the AI clients allowed on its endpoint (auth/client_requests.h);
// with login_codes, one-time codes for the account page (devices/login_code_requests.h).
Capabilities relay_offer(bool clients = false, bool login_codes = false);

// Answers a request of the device's own (a text frame that answers nothing): the answer's
// frame, or nullopt when the frame is no such request.
using DeviceRequests =
    std::function<std::optional<std::string>(const std::string& username, std::string_view frame)>;

struct DeviceSessionContext {
  DeviceSessionSettings settings;
  DeviceLinks* links = nullptr;
  RequestRouter* router = nullptr;
  RequestTimings* timings = &RequestTimings::off();
  // The relay's own requests to devices (approvals); null: none are sent.
  RelayRequests* relay_requests = nullptr;
  // The device's requests to the relay, answered only when both sides offered "clients";
  // empty: none are.
  DeviceRequests device_requests;
  // The device's requests for login codes, answered only when both sides offered
  // "login-code".
  LoginCodeRequests login_codes;
};

// Runs the WebSocket session of one device (already authorised as username) until it ends:
// accepts the upgrade, attaches to links and hands every text frame to router. The device's
// own offer (the upgrade's capabilities header) is on its link from the start. Runs on the
// stream's executor (the connection's strand); the reader, writer and pinger share it. ticket
// (the connection's place in the ConnectionTable) is held until the session ends.
boost::asio::awaitable<void> run_device_session(
    const DeviceSessionContext& ctx, std::string username, TlsStream stream,
    boost::beast::http::request<boost::beast::http::empty_body> upgrade,
    std::unique_ptr<ConnectionTable::Ticket> ticket);

}  // namespace corvane::relay
