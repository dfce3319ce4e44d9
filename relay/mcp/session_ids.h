#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Ids that DELETE ended before their life did. Every member may be called from any io thread
// at once.
class SessionRevocations {
 public:
  using Stored = std::function<void(Status)>;
  virtual ~SessionRevocations() = default;
  // Puts id on the list until `until` (when its life ends anyway); done once the list keeps it
  // (on a cluster: once every node will see it), before revoke returns or later on another
  // thread.
  virtual void revoke(std::string_view id, WallClock::time_point until, Stored done) = 0;
  // True when id is on the list at now.
  virtual bool revoked(std::string_view id, WallClock::time_point now) = 0;
};

// The list of a single machine, kept in a file beside the database so that a restart does not
// bring an ended session back: one line per id, its end (Unix seconds) and the SHA-256 of the id
// (the id itself is a bearer secret). Ended entries are dropped when the file is opened.
class LocalRevocations final : public SessionRevocations {
 public:
  // file nullopt: in memory only.
  static Result<std::unique_ptr<LocalRevocations>> open(std::optional<std::filesystem::path> file,
                                                        WallClock::time_point now);
  void revoke(std::string_view id, WallClock::time_point until, Stored done) override;
  bool revoked(std::string_view id, WallClock::time_point now) override;

 private:
  explicit LocalRevocations(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  std::optional<std::filesystem::path> file_;
  std::mutex mutex_;
  std::unordered_map<std::string, WallClock::time_point> until_;  // by the id's SHA-256
  std::size_t since_sweep_ = 0;
};

// The signing key in file: read when it exists (exactly kSessionKeySize bytes), else created
// with fresh random bytes, owner-only, before anything is answered with it.
Result<std::string> load_or_create_session_key(const std::filesystem::path& file);

}  // namespace corvane::relay
