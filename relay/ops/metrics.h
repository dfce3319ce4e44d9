#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/clock.h"

namespace corvane::relay {

// A histogram of durations with fixed bucket bounds, for the time the relay adds to a request.
// observe() may be called from any thread at once (relaxed atomics); a reader sees each bucket
// at a recent value, not one consistent snapshot, which Prometheus tolerates.
class LatencyHistogram {
 public:
  // Upper bounds in seconds, ascending; +Inf is implied.
  static constexpr std::array<double, 14> kBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

  void observe(Duration d);

  struct Snapshot {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // not cumulative; last is +Inf
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

// Writes the Prometheus text exposition format (version 0.0.4): each family once, with its HELP
// and TYPE lines, then its samples. Names and label values come from this program, never from
// clients: label values are escaped all the same.
class MetricsText {
 public:
  using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

  void counter(std::string_view name, std::string_view help, std::uint64_t value);
  // One family whose samples differ by one label.
  void counter_by(std::string_view name, std::string_view help, std::string_view label,
                  const std::vector<std::pair<std::string_view, std::uint64_t>>& values);
  void gauge(std::string_view name, std::string_view help, double value);
  void histogram(std::string_view name, std::string_view help, const LatencyHistogram::Snapshot& h);
  // One histogram family whose series differ by one label.
  void histogram_by(std::string_view name, std::string_view help, std::string_view label,
                    const std::vector<std::pair<std::string_view, LatencyHistogram::Snapshot>>& hs);

  const std::string& text() const { return text_; }

 private:
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, const Labels& labels, double value);
  void series(std::string_view name, const Labels& labels, const LatencyHistogram::Snapshot& h);

  std::string text_;
};

// The content type of MetricsText's output.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace corvane::relay
