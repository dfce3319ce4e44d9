#pragma once

#include <atomic>
#include <cstdint>

#include "relay/ops/metrics.h"

namespace corvane::relay {

// Event counts of the relay, for an operator's metrics. Written from any io thread with relaxed
// increments; readers see a recent value of each, not a consistent snapshot.
struct RelayCounters {
  using Count = std::atomic<std::uint64_t>;

  // MCP requests by how they ended.
  Count requests_answered{0};   // the device answered
  Count requests_by_relay{0};   // answered by the relay itself (ping, initialize, cached list)
  Count requests_offline{0};    // device offline
  Count requests_timed_out{0};  // device did not answer in time
  Count requests_gone{0};       // device disconnected before answering
  Count requests_malformed{0};  // the device's answer could not be read
  Count requests_refused{0};    // queue full or too large
  Count requests_bad{0};        // refused before routing (400, 404 session)

  Count tls_handshakes_failed{0};
  Count connections_refused_per_address{0};
  Count connections_refused_total{0};
  Count registrations{0};
  Count proxy_headers_refused{0};  // from a load balancer without a valid PROXY v2 header

  // The relay's own time per MCP request forwarded to a device, in its two legs.
  LatencyHistogram relay_added_in;
  LatencyHistogram relay_added_out;

  // Where the counts go when nobody reads them (a context left unset in a test).
  static RelayCounters& discarded() {
    static RelayCounters sink;
    return sink;
  }

  static void add(Count* c) {
    if (c != nullptr) c->fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace corvane::relay
