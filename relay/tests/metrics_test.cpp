#include "relay/ops/metrics.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

using std::chrono::microseconds;

TEST(RelayMetrics, WritesThePrometheusTextFormat) {
  LatencyHistogram h;
  h.observe(microseconds(50));         // le 0.0001
  h.observe(microseconds(100));        // le 0.0001: a bound is inclusive
  h.observe(microseconds(1500));       // le 0.002
  h.observe(std::chrono::seconds(9));  // +Inf

  MetricsText m;
  m.gauge("corvane_relay_devices_online", "Device sessions open.", 3);
  m.counter("corvane_relay_tls_handshakes_failed_total", "TLS handshakes that failed.", 2);
  m.counter_by("corvane_relay_requests_total", "MCP requests by outcome.", "outcome",
               {{"answered", 10}, {"offline", 1}});
  m.histogram("corvane_relay_added_seconds", "Time the relay adds to a request.", h.snapshot());
  EXPECT_EQ(m.text(),
            "# HELP corvane_relay_devices_online Device sessions open.\n"
            "# TYPE corvane_relay_devices_online gauge\n"
            "corvane_relay_devices_online 3\n"
            "# HELP corvane_relay_tls_handshakes_failed_total TLS handshakes that failed.\n"
            "# TYPE corvane_relay_tls_handshakes_failed_total counter\n"
            "corvane_relay_tls_handshakes_failed_total 2\n"
            "# HELP corvane_relay_requests_total MCP requests by outcome.\n"
            "# TYPE corvane_relay_requests_total counter\n"
            "corvane_relay_requests_total{outcome=\"answered\"} 10\n"
            "corvane_relay_requests_total{outcome=\"offline\"} 1\n"
            "# HELP corvane_relay_added_seconds Time the relay adds to a request.\n"
            "# TYPE corvane_relay_added_seconds histogram\n"
            "corvane_relay_added_seconds_bucket{le=\"0.0001\"} 2\n"
            "corvane_relay_added_seconds_bucket{le=\"0.00025\"} 2\n"
            "corvane_relay_added_seconds_bucket{le=\"0.0005\"} 2\n"
            "corvane_relay_added_seconds_bucket{le=\"0.001\"} 2\n"
            "corvane_relay_added_seconds_bucket{le=\"0.002\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"0.005\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"0.01\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"0.025\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"0.05\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"0.1\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"0.25\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"0.5\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"1\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"5\"} 3\n"
            "corvane_relay_added_seconds_bucket{le=\"+Inf\"} 4\n"
            "corvane_relay_added_seconds_sum 9.00165\n"
            "corvane_relay_added_seconds_count 4\n");
}

TEST(RelayMetrics, EscapesHelpAndLabelValues) {
  MetricsText m;
  m.counter_by("x_total", "a \\ b\nc \"q\"", "cap", {{"per\"address\\\n", 1}});
  EXPECT_EQ(m.text(),
            "# HELP x_total a \\\\ b\\nc \"q\"\n"
            "# TYPE x_total counter\n"
            "x_total{cap=\"per\\\"address\\\\\\n\"} 1\n");
}

}  // namespace
}  // namespace corvane::relay
