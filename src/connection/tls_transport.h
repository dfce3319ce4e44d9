#pragma once

#include <chrono>
#include <memory>

#include "common/transport.h"

namespace corvane::connection {

// The time limits of the relay connection. Zero switches a limit off.
struct ConnectionLimits {
  // The TCP connection, the TLS handshake and the WebSocket upgrade together.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
  // While open: one write that makes no progress (the relay stopped reading).
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(60);
  // While open: a frame begun and not finished. An idle connection has no limit.
  std::chrono::steady_clock::duration frame_stall = std::chrono::seconds(60);
};

// Boost.Beast over OpenSSL.
std::shared_ptr<Transport> make_tls_transport(ConnectionLimits limits = {});

}  // namespace corvane::connection
