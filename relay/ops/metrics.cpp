#include "relay/ops/metrics.h"

#include <charconv>
#include <cmath>

namespace corvane::relay {
namespace {

// Shortest round-trip form without an exponent (bounds read as written: 0.0001, not 1e-04),
// independent of the locale.
std::string number_text(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  char buf[400];  // fixed form of the largest double
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : "NaN";
}

void escape_into(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void LatencyHistogram::observe(Duration d) {
  double seconds = std::chrono::duration<double>(d).count();
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  sum_ns_.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
  Snapshot s;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.count += s.buckets[i];
  }
  s.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

void MetricsText::family(std::string_view name, std::string_view help, std::string_view type) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  escape_into(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::sample(std::string_view name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      escape_into(text_, labels[i].second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
  text_ += number_text(value);
  text_ += '\n';
}

void MetricsText::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, help, "counter");
  sample(name, {}, static_cast<double>(value));
}

void MetricsText::counter_by(
    std::string_view name, std::string_view help, std::string_view label,
    const std::vector<std::pair<std::string_view, std::uint64_t>>& values) {
  family(name, help, "counter");
  for (const auto& [label_value, value] : values) {
    sample(name, {{label, label_value}}, static_cast<double>(value));
  }
}

void MetricsText::gauge(std::string_view name, std::string_view help, double value) {
  family(name, help, "gauge");
  sample(name, {}, value);
}

void MetricsText::histogram(std::string_view name, std::string_view help,
                            const LatencyHistogram::Snapshot& h) {
  family(name, help, "histogram");
  series(name, {}, h);
}

void MetricsText::histogram_by(
    std::string_view name, std::string_view help, std::string_view label,
    const std::vector<std::pair<std::string_view, LatencyHistogram::Snapshot>>& hs) {
  family(name, help, "histogram");
  for (const auto& [value, h] : hs) series(name, {{label, value}}, h);
}

void MetricsText::series(std::string_view name, const Labels& labels,
                         const LatencyHistogram::Snapshot& h) {
  std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    cumulative += h.buckets[i];
    std::string le = i < LatencyHistogram::kBounds.size()
                         ? number_text(LatencyHistogram::kBounds[i])
                         : std::string("+Inf");
    Labels with_le = labels;
    with_le.emplace_back("le", le);
    sample(bucket, with_le, static_cast<double>(cumulative));
  }
  sample(std::string(name) + "_sum", labels, h.sum_seconds);
  sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace corvane::relay
