// What the relay does on its own between requests: the housekeeping loop (time-outs, expired
// sessions and grants, memory given back after bursts) and the figures of /metrics.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/use_nothrow.h"
#include "relay/ops/metrics.h"
#include "relay/server_impl.h"

namespace corvane::relay {

namespace asio = boost::asio;

namespace {

// After this many connections have closed, freed memory goes back to the system.
constexpr std::size_t kTrimAfterClosed = 256;

}  // namespace

std::string Server::Impl::metrics_text() const {
  MetricsText m;
  m.gauge("corvane_relay_devices_online", "Device sessions open now.",
          static_cast<double>(router->online_count()));
  m.gauge("corvane_relay_registered_devices", "Registrations in the database.",
          static_cast<double>(registry->size()));
  m.counter("corvane_relay_registrations_total", "Devices registered since the start.",
            counters.registrations.load());
  m.counter_by("corvane_relay_requests_total", "MCP requests by how they ended.", "outcome",
               {{"answered", counters.requests_answered.load()},
                {"relay", counters.requests_by_relay.load()},
                {"offline", counters.requests_offline.load()},
                {"timed_out", counters.requests_timed_out.load()},
                {"gone", counters.requests_gone.load()},
                {"malformed", counters.requests_malformed.load()},
                {"refused", counters.requests_refused.load()},
                {"bad", counters.requests_bad.load()}});
  m.gauge("corvane_relay_queue_depth", "Requests waiting for or at a device.",
          static_cast<double>(router->pending_count()));
  m.histogram_by(
      "corvane_relay_added_seconds",
      "Time the relay adds to a request: in (body read to the frame handed to the "
      "device session) and out (the device's answer read to the response written).",
      "leg",
      {{"in", counters.relay_added_in.snapshot()}, {"out", counters.relay_added_out.snapshot()}});
  m.counter("corvane_relay_tls_handshakes_failed_total", "TLS handshakes that failed.",
            counters.tls_handshakes_failed.load());
  m.counter_by("corvane_relay_connections_refused_total", "Connections refused by each cap.", "cap",
               {{"per_address", counters.connections_refused_per_address.load()},
                {"total", counters.connections_refused_total.load()},
                {"proxy_header", counters.proxy_headers_refused.load()}});
  return m.text();
}

void Server::Impl::trim_after_bursts(TimePoint now) {
  std::size_t open = connections->size();
  std::size_t admitted = connections->admitted();
  bool burst = open + kTrimAfterClosed <= peak_connections ||
               admitted - admitted_at_trim >= kTrimAfterClosed;
  bool calm = admitted - admitted_last_step < kTrimAfterClosed / 8;
  admitted_last_step = admitted;
  peak_connections = std::max(peak_connections, open);
  if (!burst || !calm || now - last_trim < std::chrono::seconds(5)) return;
  ::malloc_trim(0);
  last_trim = now;
  peak_connections = open;
  admitted_at_trim = admitted;
}

asio::awaitable<void> Server::Impl::housekeeping_loop() {
  Duration step = std::clamp<Duration>(options.request_timeout / 4, std::chrono::milliseconds(20),
                                       std::chrono::seconds(1));
  TimePoint last_sweep = Clock::now();
  while (!stopped) {
    housekeeping.expires_after(step);
    auto [ec] = co_await housekeeping.async_wait(use_nothrow);
    if (ec || stopped) break;
    TimePoint now = Clock::now();
    router->expire(now);
    if (moving) moving->poll();
    relay_requests.expire(now);
    trim_after_bursts(now);
    if (now - last_sweep >= std::chrono::seconds(10)) {
      sessions->sweep(now);
      tasks.sweep(now);
      if (grants)
        grants->expire(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
      last_sweep = now;
    }
  }
}

}  // namespace corvane::relay
