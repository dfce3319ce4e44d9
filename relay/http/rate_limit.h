#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay/clock.h"

namespace corvane::relay {

// One token bucket per key (the client's address). A bucket holds at most `burst` tokens and
// gains `per_minute` tokens a minute. The table is bounded: when it is full, full buckets (which
// carry no information) are dropped, and if none is full the oldest idle bucket goes.
// Thread-safe: one mutex, held for the arithmetic only.
class RateLimiter {
 public:
  RateLimiter(double burst, double per_minute, std::size_t max_keys = 65536);
  // A limiter that never refuses and keeps nothing: where no limit is set.
  static RateLimiter& unlimited();

  // Takes one token; false when the bucket is empty.
  bool take(const std::string& key, TimePoint now);
  // True when the bucket holds less than one token; takes nothing.
  bool exhausted(const std::string& key, TimePoint now);
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
  }

 private:
  // unlimited()'s.
  RateLimiter() : unlimited_(true), burst_(1), per_second_(0), max_keys_(1) {}

  struct Bucket {
    double tokens;
    TimePoint updated;
  };
  Bucket& bucket(const std::string& key, TimePoint now);
  void make_room(TimePoint now);

  const bool unlimited_ = false;
  double burst_;
  double per_second_;
  std::size_t max_keys_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace corvane::relay
