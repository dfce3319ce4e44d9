#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "relay/clock.h"

namespace corvane::relay {

// The relay's own time per MCP request, in three legs, for the benchmarks (--timing-report):
//   in:    request body read to the request handed to the device's link (or queued for it);
//   write: frame handed to the link to the frame written to the device's socket;
//   out:   the device's answer frame read (in a cluster: the answer's last bytes reaching the
//          client's node, RouterReply::device_answered) to the HTTP response written.
// Time spent waiting for a busy device and the device's own time are excluded. Off by default:
// nothing is recorded unless enabled. Thread-safe: samples are added under a mutex.
class RequestTimings {
 public:
  enum Leg { kIn, kWrite, kOut, kLegs };

  // Timings that are never enabled: where nothing is measured.
  static RequestTimings& off() {
    static RequestTimings none;
    return none;
  }

  void enable() { enabled_ = true; }
  bool enabled() const { return enabled_; }

  void add(Leg leg, Duration d) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    if (samples_[leg].size() >= kMaxSamples) return;
    samples_[leg].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

  // One line per leg: "<leg> count <n> p50_us <x> p99_us <y> max_us <z>".
  void write_report(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    static constexpr const char* kNames[kLegs] = {"in", "write", "out"};
    std::ofstream out(path, std::ios::trunc);
    for (int leg = 0; leg < kLegs; ++leg) {
      std::vector<std::int64_t> v = samples_[leg];
      std::sort(v.begin(), v.end());
      const auto at = [&](std::size_t permille) -> double {
        if (v.empty()) return 0;
        return static_cast<double>(v[std::min(v.size() - 1, v.size() * permille / 1000)]) / 1e3;
      };
      out << kNames[leg] << " count " << v.size() << " p50_us " << at(500) << " p99_us " << at(990)
          << " max_us " << (v.empty() ? 0.0 : static_cast<double>(v.back()) / 1e3) << "\n";
    }
  }

 private:
  static constexpr std::size_t kMaxSamples = 4u << 20;
  bool enabled_ = false;  // set before any io thread starts
  mutable std::mutex mutex_;
  std::vector<std::int64_t> samples_[kLegs];
};

}  // namespace corvane::relay
