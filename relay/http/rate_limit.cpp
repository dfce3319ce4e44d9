#include "relay/http/rate_limit.h"

#include <algorithm>

namespace corvane::relay {

RateLimiter::RateLimiter(double burst, double per_minute, std::size_t max_keys)
    : burst_(std::max(burst, 1.0)),
      per_second_(std::max(per_minute, 0.0) / 60.0),
      max_keys_(std::max<std::size_t>(max_keys, 1)) {}

RateLimiter::Bucket& RateLimiter::bucket(const std::string& key, TimePoint now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_keys_) make_room(now);
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  if (now > b.updated) {
    double seconds = std::chrono::duration<double>(now - b.updated).count();
    b.tokens = std::min(burst_, b.tokens + seconds * per_second_);
    b.updated = now;
  }
  return b;
}

void RateLimiter::make_room(TimePoint now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    double seconds = std::chrono::duration<double>(now - it->second.updated).count();
    if (it->second.tokens + std::max(seconds, 0.0) * per_second_ >= burst_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  if (buckets_.size() < max_keys_) return;
  auto oldest = std::min_element(
      buckets_.begin(), buckets_.end(),
      [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
  buckets_.erase(oldest);
}

RateLimiter& RateLimiter::unlimited() {
  static RateLimiter none;
  return none;
}

bool RateLimiter::take(const std::string& key, TimePoint now) {
  if (unlimited_) return true;
  std::lock_guard lock(mutex_);
  Bucket& b = bucket(key, now);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

bool RateLimiter::exhausted(const std::string& key, TimePoint now) {
  if (unlimited_) return false;
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return false;
  return bucket(key, now).tokens < 1.0;
}

}  // namespace corvane::relay
