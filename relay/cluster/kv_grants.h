#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/auth/grant_store.h"
#include "relay/cluster/nats_client.h"

namespace corvane::relay::cluster {

// The sign-in records of a cluster in replicated JetStream key-value buckets, so that a token
// issued by one node is accepted by every other. As in the single machine's tables, codes,
// access and refresh tokens are kept only as SHA-256; keys start with the SHA-256 of the user
// name (never the name), so one user's records are found, and removed, by a key pattern.
//
// No mirror: every call asks the buckets (one or two reads for an access token), so a grant
// removed on any node, or by `corvane-relay revoke`, ends at once everywhere. The calls block
// the calling thread for a round trip to the servers (a quorum for writes), at most the
// client's key-value time-out; while the connection is down they fail at once instead.
// Records leave by the buckets' ages: codes a little after their 5 minutes, access tokens
// after their hour, grants and clients 30 days after their last write, as a refresh rotation
// rewrites its grant. Atomic steps (a code taken once, a refresh token rotated once) are
// compare-and-set writes, so two nodes racing for one secret never both win.
//
// Thread-safety: every member may be called from any thread.
class KvGrantStore final : public GrantStore {
 public:
  struct Options {
    int replicas = 3;
  };
  // Binds (or creates) the buckets.
  static Result<std::unique_ptr<KvGrantStore>> open(const NatsClient& client, Options options);

  Status add_client(const StoredClient& client, UnixSeconds now) override;
  std::optional<StoredClient> find_client(std::string_view username, std::string_view client_id,
                                          UnixSeconds now) override;
  Status put_code(std::string_view code_hash, const CodeGrant& grant) override;
  std::optional<CodeGrant> take_code(std::string_view code_hash, std::string_view username,
                                     UnixSeconds now) override;
  Status add_grant(const CodeGrant& grant, std::string_view access_hash,
                   std::string_view refresh_hash, UnixSeconds now) override;
  std::optional<std::string> check_access(std::string_view access_hash, std::string_view username,
                                          UnixSeconds now) override;
  RefreshOutcome rotate(std::string_view refresh_hash, std::string_view username,
                        std::string_view client_id, std::string_view new_access_hash,
                        std::string_view new_refresh_hash, UnixSeconds now) override;
  std::vector<GrantInfo> grants(std::string_view username) override;
  Status revoke_client(std::string_view username, std::string_view client_id) override;
  // The buckets' ages remove what is over; nothing to sweep.
  void expire(UnixSeconds /*now*/) override {}
  // Kept in the records bucket under the user's prefix (so revoke removes it) with the time it
  // was written, which a read renews once a week: the bucket's age never ends a switch in use.
  // Unreachable: off, the safe side.
  bool address_only(std::string_view username) override;
  Status set_address_only(std::string_view username, bool allowed) override;

 private:
  KvGrantStore(const NatsClient& client, std::unique_ptr<KvBucket> records,
               std::unique_ptr<KvBucket> access, std::unique_ptr<KvBucket> codes)
      : client_(client),
        records_(std::move(records)),
        access_(std::move(access)),
        codes_(std::move(codes)) {}
  bool reachable() const { return client_.connected(); }
  // The grant ids of username's grants of client_id (all of them when client_id is empty).
  std::vector<std::string> grant_keys(std::string_view username);

  const NatsClient& client_;
  std::unique_ptr<KvBucket> records_;  // clients, grants, refresh tokens, last uses
  std::unique_ptr<KvBucket> access_;
  std::unique_ptr<KvBucket> codes_;
  // When this node last wrote a grant's "last used": once a minute at most.
  std::mutex touched_mutex_;
  std::unordered_map<std::string, UnixSeconds> touched_;
};

// Removes every sign-in record of username from the cluster's buckets (clients, codes, grants
// and their tokens). Removing nothing is not an error.
Status remove_cluster_grants(const NatsClient& client, int replicas, std::string_view username);

}  // namespace corvane::relay::cluster
