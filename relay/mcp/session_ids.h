#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "relay/mcp/revisions.h"

namespace corvane::relay {

using WallClock = std::chrono::system_clock;

// How long an MCP session lives after initialize, whatever happens meanwhile (restarts, other
// nodes, other clients' sessions); only DELETE ends it sooner.
inline constexpr std::chrono::hours kSessionLifetime{24 * 30};

// Bytes of the key that signs session ids.
inline constexpr std::size_t kSessionKeySize = 32;

// MCP session ids that carry their own proof: the revision and the time of initialize, a
// random part, and an HMAC-SHA-256 over those and the endpoint's user with the relay's key.
// Any node holding the key accepts an id it never saw, with no table to fill or evict; an id
// of another endpoint, changed or made up fails the check. Immutable once made: safe to use
// from any thread at once.
class SessionIds {
 public:
  explicit SessionIds(std::string key);

  struct Checked {
    Revision revision;
    WallClock::time_point issued;
  };

  // A new id for a session of username at revision, initialized at now.
  Result<std::string> mint(std::string_view username, Revision revision,
                           WallClock::time_point now) const;
  // The session an id names when it is one this key made for username and younger than
  // kSessionLifetime at now; nullopt otherwise.
  std::optional<Checked> check(std::string_view id, std::string_view username,
                               WallClock::time_point now) const;

 private:
  std::string mac(std::string_view username, std::string_view signed_part) const;
  std::string key_;
};

// The ended ids a list holds, by the SHA-256 of each id, bounded: anyone who can reach an
// endpoint can mint ids and end them, and must not fill the relay with them. At most
// per_endpoint entries of one endpoint (beyond it that endpoint's earliest ended id is forgotten)
// and total in all (beyond it the earliest ended of all). A forgotten id is accepted again: a
// session carries no right of its own (the endpoint's address or token does), so what is lost is
// only that DELETE's effect on the client that sent it, long ago. Not thread-safe.
struct EndedIdLimits {
  std::size_t per_endpoint = 1024;
  std::size_t total = 200000;
};

class EndedIds {
 public:
  using Limits = EndedIdLimits;
  explicit EndedIds(Limits limits = {});

  // Holds key (an id's hash) of endpoint (its user's hash) until `until`.
  void add(const std::string& key, const std::string& endpoint, WallClock::time_point until);
  bool holds(std::string_view key, WallClock::time_point now) const;
  // Forgets every entry whose time is over.
  void sweep(WallClock::time_point now);
  std::size_t size() const { return entries_.size(); }

  struct Held {
    std::string key;
    std::string endpoint;
    WallClock::time_point until;
  };
  // Every entry, earliest ended first.
  std::vector<Held> held() const;

 private:
  struct Entry {
    WallClock::time_point until;
    std::string endpoint;
    std::uint64_t order;
  };
  // (order, key) in the order added; an item whose entry is gone or was added again is stale
  // and skipped.
  using Order = std::deque<std::pair<std::uint64_t, std::string>>;
  struct Endpoint {
    std::size_t count = 0;
    Order order;
  };
  bool current(const Order::value_type& item) const;
  void erase(const std::string& key);
  // Drops the stale items at the front of order, and compacts it when mostly stale.
  void tidy(Order& order, std::size_t live) const;

  Limits limits_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, Endpoint> endpoints_;
  Order order_;
  std::uint64_t next_order_ = 0;
};

// Ids that DELETE ended before their life did. Every member may be called from any io thread
// at once.
class SessionRevocations {
 public:
  using Stored = std::function<void(Status)>;
  virtual ~SessionRevocations() = default;
  // Puts id, a session of username, on the list until `until` (when its life ends anyway);
  // done once the list keeps it (on a cluster: once every node will see it), before revoke
  // returns or later on another thread.
  virtual void revoke(std::string_view id, std::string_view username, WallClock::time_point until,
                      Stored done) = 0;
  // True when id is on the list at now.
  virtual bool revoked(std::string_view id, WallClock::time_point now) = 0;
};

// The list of a single machine, kept in a file beside the database so that a restart does not
// bring an ended session back: one line per id, its end (Unix seconds), the SHA-256 of the id
// (the id itself is a bearer secret) and the SHA-256 of its endpoint's user. When the file is
// opened, it is written again with what the list still holds.
class LocalRevocations final : public SessionRevocations {
 public:
  // file nullopt: in memory only.
  static Result<std::unique_ptr<LocalRevocations>> open(std::optional<std::filesystem::path> file,
                                                        WallClock::time_point now,
                                                        EndedIdLimits limits = {});
  void revoke(std::string_view id, std::string_view username, WallClock::time_point until,
              Stored done) override;
  bool revoked(std::string_view id, WallClock::time_point now) override;

 private:
  LocalRevocations(std::optional<std::filesystem::path> file, EndedIdLimits limits)
      : file_(std::move(file)), ended_(limits) {}
  std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
  EndedIds ended_;
  std::size_t since_sweep_ = 0;
  std::size_t lines_ = 0;  // in the file, since it was last written whole
};

// The signing key in file: read when it exists (exactly kSessionKeySize bytes), else created
// with fresh random bytes, owner-only, before anything is answered with it.
Result<std::string> load_or_create_session_key(const std::filesystem::path& file);

}  // namespace corvane::relay
