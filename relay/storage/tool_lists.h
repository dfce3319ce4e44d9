#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/ops/log.h"
#include "relay/text_util.h"

namespace corvane::relay {

// What a registry keeps in memory of each device's last tools/list result: its digest, so that
// the list the device gives nearly every time is recognised without reading the stored one, and
// the cap on what is stored. The lists themselves stay on disk (or in the cluster's bucket) and
// are read only when a client asks while the device is offline: a device's list may be large,
// and the relay holds every registration. Not thread-safe: the registry's own lock guards it,
// so that a list and the registration it belongs to come and go together.
class ToolLists {
 public:
  // The largest list stored; a larger one is refused (the device still works, but while it is
  // offline its clients see no tools). A registry may store less (a cluster: one NATS message).
  static constexpr std::size_t kMaxListBytes = std::size_t{1} << 20;

  explicit ToolLists(std::size_t max_bytes = kMaxListBytes) : max_bytes_(max_bytes) {}
  std::size_t max_bytes() const { return max_bytes_; }

  enum class Change {
    kSame,      // the list stored already (or refused already): nothing to write
    kNew,       // a list to store
    kTooLarge,  // a list over the cap: the stored one, if any, is to be removed
  };

  // The digest by which remember knows a list; computed outside the registry's lock.
  static std::string digest(std::string_view result_json) { return sha256_hex(result_json); }

  // True when username's last list has this digest.
  bool same(const std::string& username, const std::string& digest) const {
    auto it = digests_.find(username);
    return it != digests_.end() && it->second == digest;
  }
  // Takes a list of size bytes with this digest as username's last one.
  Change remember(const std::string& username, std::size_t size, std::string digest) {
    std::string& known = digests_[username];
    if (known == digest) return Change::kSame;
    known = std::move(digest);
    return size > max_bytes_ ? Change::kTooLarge : Change::kNew;
  }
  // The stored list is now one with this digest (written by another node of a cluster).
  void stored(const std::string& username, std::string digest) {
    digests_[username] = std::move(digest);
  }
  void forget(const std::string& username) { digests_.erase(username); }

  // The log line (log_line) of a list refused for its size; names the device by its tag,
  // never its name.
  std::string refusal(std::string_view username, std::size_t size) const {
    return "device " + device_tag(username) + ": its tool list (" + std::to_string(size) +
           " bytes) is larger than the " + std::to_string(max_bytes_) +
           " bytes kept for when it is offline; it is not stored";
  }

 private:
  std::size_t max_bytes_;
  std::unordered_map<std::string, std::string> digests_;
};

}  // namespace corvane::relay
