#include "relay/cluster/kv_grants.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/json.h"
#include "relay/text_util.h"

namespace corvane::relay::cluster {
namespace {

constexpr const char* kRecordsBucket = "corvane_oauth_records";
constexpr const char* kAccessBucket = "corvane_oauth_access";
constexpr const char* kCodesBucket = "corvane_oauth_codes";
constexpr const char* kUnreachable = "NATS: the cluster cannot be reached";
// Nodes' clocks differ a little: a record outlives its own end by this much in the bucket,
// and its end is checked against the value it holds.
constexpr UnixSeconds kAgeMargin = UnixSeconds{60} * 60;
// Writing a client again when it is used keeps it as long as it is in use.
constexpr UnixSeconds kClientTouchEvery = UnixSeconds{24} * 60 * 60;
constexpr UnixSeconds kLastUsedEvery = 60;
// touched_ is a cache of this node's own writes; started over when it holds this many.
constexpr std::size_t kMaxTouched = 4096;
// Rotations of one grant racing on other nodes: asked again this often before giving up.
constexpr int kRotateAttempts = 4;

std::chrono::seconds age(UnixSeconds lifetime) {
  return std::chrono::seconds(lifetime + kAgeMargin);
}

// Every key of a user begins with the hash of the name: a user name never appears in a
// subject, and no client-chosen text ever becomes part of a key.
std::string user_prefix(std::string_view username) { return sha256_hex(username) + "."; }
std::string client_key(std::string_view username, std::string_view client_id) {
  return user_prefix(username) + "c." + sha256_hex(client_id);
}
std::string grant_key(std::string_view username, std::string_view grant_id) {
  return user_prefix(username) + "g." + std::string(grant_id);
}
std::string refresh_key(std::string_view username, std::string_view refresh_hash) {
  return user_prefix(username) + "r." + std::string(refresh_hash);
}
std::string used_key(std::string_view username, std::string_view grant_id) {
  return user_prefix(username) + "u." + std::string(grant_id);
}
std::string switch_key(std::string_view username) { return user_prefix(username) + "a"; }
std::string secret_key(std::string_view username, std::string_view hash) {
  return user_prefix(username) + std::string(hash);
}

// A grant as its record holds it.
struct GrantRecord {
  std::string client_id;
  std::string client_name;
  std::string client_site;
  UnixSeconds created = 0;
  std::string refresh_hash;
  UnixSeconds refresh_expires = 0;
};

std::string record_json(const GrantRecord& g) {
  return dump_compact(Json{{"client_id", g.client_id},
                           {"client_name", g.client_name},
                           {"client_site", g.client_site},
                           {"created", g.created},
                           {"refresh_hash", g.refresh_hash},
                           {"refresh_expires", g.refresh_expires}});
}

std::optional<Json> object_of(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed.value());
}

std::optional<GrantRecord> record_from_json(const std::string& text) {
  auto j = object_of(text);
  if (!j) return std::nullopt;
  GrantRecord g;
  try {
    g.client_id = j->at("client_id").get<std::string>();
    g.client_name = j->value("client_name", "");
    g.client_site = j->value("client_site", "");
    g.created = j->at("created").get<UnixSeconds>();
    g.refresh_hash = j->at("refresh_hash").get<std::string>();
    g.refresh_expires = j->at("refresh_expires").get<UnixSeconds>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return g;
}

std::string access_json(std::string_view grant_id, std::string_view client_id,
                        UnixSeconds expires) {
  return dump_compact(Json{{"grant_id", grant_id}, {"client_id", client_id}, {"expires", expires}});
}

std::optional<UnixSeconds> number_in(const std::string& text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_number_integer()) return std::nullopt;
  return parsed->get<UnixSeconds>();
}

// The value of key, or nothing when it holds none or the bucket cannot answer.
std::optional<std::string> value_of(KvBucket& bucket, const std::string& key) {
  auto got = bucket.get(key);
  if (!got || !got->has_value()) return std::nullopt;
  return std::move(**got);
}

Result<std::unique_ptr<KvBucket>> open_bucket(const NatsClient& client, const char* name,
                                              int replicas, UnixSeconds lifetime) {
  return KvBucket::open(client, KvBucketConfig{name, replicas, age(lifetime)});
}

}  // namespace

Result<std::unique_ptr<KvGrantStore>> KvGrantStore::open(const NatsClient& client,
                                                         Options options) {
  auto records = open_bucket(client, kRecordsBucket, options.replicas, kRefreshLifetime);
  if (!records) return make_error(records.error());
  auto access = open_bucket(client, kAccessBucket, options.replicas, kAccessLifetime);
  if (!access) return make_error(access.error());
  auto codes = open_bucket(client, kCodesBucket, options.replicas, kCodeLifetime);
  if (!codes) return make_error(codes.error());
  return std::unique_ptr<KvGrantStore>(new KvGrantStore(
      client, std::move(records.value()), std::move(access.value()), std::move(codes.value())));
}

Status KvGrantStore::add_client(const StoredClient& client, UnixSeconds /*now*/) {
  if (!reachable()) return make_error(kUnreachable);
  auto put =
      records_->put(client_key(client.username, client.client_id), metadata_json(client.metadata));
  if (!put) return make_error(put.error());
  return Ok{};
}

std::optional<StoredClient> KvGrantStore::find_client(std::string_view username,
                                                      std::string_view client_id, UnixSeconds now) {
  if (!reachable()) return std::nullopt;
  const std::string key = client_key(username, client_id);
  auto entry = records_->get_entry(key);
  if (!entry || !entry->has_value()) return std::nullopt;
  auto metadata = metadata_from_json((*entry)->value);
  if (!metadata) return std::nullopt;
  const auto written =
      std::chrono::duration_cast<std::chrono::seconds>((*entry)->created.time_since_epoch())
          .count();
  if (written + kClientTouchEvery <= now) (void)records_->put(key, (*entry)->value);
  return StoredClient{std::string(client_id), std::string(username), std::move(*metadata)};
}

Status KvGrantStore::put_code(std::string_view code_hash, const CodeGrant& grant) {
  if (!reachable()) return make_error(kUnreachable);
  auto put =
      codes_->create(secret_key(grant.username, code_hash),
                     dump_compact(Json{{"grant", grant_json(grant)}, {"expires", grant.expires}}));
  if (!put) return make_error(put.error());
  return Ok{};
}

std::optional<CodeGrant> KvGrantStore::take_code(std::string_view code_hash,
                                                 std::string_view username, UnixSeconds now) {
  if (!reachable()) return std::nullopt;
  const std::string key = secret_key(username, code_hash);
  auto entry = codes_->get_entry(key);
  if (!entry || !entry->has_value() || (*entry)->value.empty()) return std::nullopt;
  // Spent by a compare-and-set: of two nodes exchanging the code at once, one wins.
  if (!codes_->update(key, "", (*entry)->revision)) return std::nullopt;
  (void)codes_->remove(key);
  auto j = object_of((*entry)->value);
  if (!j) return std::nullopt;
  std::optional<CodeGrant> grant;
  try {
    auto expires = j->at("expires").get<UnixSeconds>();
    if (expires <= now) return std::nullopt;
    grant = grant_from_json(j->at("grant").get<std::string>(), expires);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!grant || grant->username != username) return std::nullopt;
  return grant;
}

Status KvGrantStore::add_grant(const CodeGrant& grant, std::string_view access_hash,
                               std::string_view refresh_hash, UnixSeconds now) {
  if (!reachable()) return make_error(kUnreachable);
  auto id = random_session_id();
  if (!id) return make_error(id.error());
  GrantRecord record{grant.client_id,           grant.client_name,     grant.client_site, now,
                     std::string(refresh_hash), now + kRefreshLifetime};
  // The grant first: tokens whose grant is missing are refused, never the other way round.
  if (auto put = records_->put(grant_key(grant.username, *id), record_json(record)); !put)
    return make_error(put.error());
  if (auto put = records_->put(refresh_key(grant.username, refresh_hash), *id); !put)
    return make_error(put.error());
  if (auto put = access_->put(secret_key(grant.username, access_hash),
                              access_json(*id, grant.client_id, now + kAccessLifetime));
      !put)
    return make_error(put.error());
  return Ok{};
}

std::optional<std::string> KvGrantStore::check_access(std::string_view access_hash,
                                                      std::string_view username, UnixSeconds now) {
  if (!reachable()) return std::nullopt;
  auto value = value_of(*access_, secret_key(username, access_hash));
  if (!value) return std::nullopt;
  auto j = object_of(*value);
  std::string grant_id;
  std::string client_id;
  try {
    if (!j || j->at("expires").get<UnixSeconds>() <= now) return std::nullopt;
    grant_id = j->at("grant_id").get<std::string>();
    client_id = j->at("client_id").get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // A removed grant takes its access tokens with it, on every node at once.
  if (!value_of(*records_, grant_key(username, grant_id))) return std::nullopt;
  bool touch = false;
  {
    std::lock_guard lock(touched_mutex_);
    if (touched_.size() >= kMaxTouched) touched_.clear();
    auto& last = touched_[grant_id];
    touch = last + kLastUsedEvery <= now;
    if (touch) last = now;
  }
  if (touch) (void)records_->put(used_key(username, grant_id), std::to_string(now));
  return client_id;
}

RefreshOutcome KvGrantStore::rotate(std::string_view refresh_hash, std::string_view username,
                                    std::string_view client_id, std::string_view new_access_hash,
                                    std::string_view new_refresh_hash, UnixSeconds now) {
  if (!reachable()) return RefreshOutcome::unknown;
  auto grant_id = value_of(*records_, refresh_key(username, refresh_hash));
  if (!grant_id) return RefreshOutcome::unknown;
  const std::string key = grant_key(username, *grant_id);
  for (int attempt = 0; attempt < kRotateAttempts; ++attempt) {
    auto entry = records_->get_entry(key);
    if (!entry || !entry->has_value()) return RefreshOutcome::unknown;
    auto record = record_from_json((*entry)->value);
    if (!record) return RefreshOutcome::unknown;
    if (record->refresh_hash != refresh_hash) {
      // A refresh token exchanged before means two parties hold the grant: neither keeps it.
      if (!records_->remove(key)) return RefreshOutcome::unknown;
      (void)records_->remove(used_key(username, *grant_id));
      return RefreshOutcome::reused;
    }
    if (record->client_id != client_id || record->refresh_expires <= now)
      return RefreshOutcome::unknown;
    GrantRecord next = *record;
    next.refresh_hash = std::string(new_refresh_hash);
    next.refresh_expires = now + kRefreshLifetime;
    if (!records_->put(refresh_key(username, new_refresh_hash), *grant_id) ||
        !access_->put(secret_key(username, new_access_hash),
                      access_json(*grant_id, client_id, now + kAccessLifetime)))
      return RefreshOutcome::unknown;
    if (records_->update(key, record_json(next), (*entry)->revision)) {
      (void)records_->put(used_key(username, *grant_id), std::to_string(now));
      return RefreshOutcome::rotated;
    }
    // Another node rotated the grant in between: the next round finds the token used.
    (void)access_->remove(secret_key(username, new_access_hash));
    (void)records_->remove(refresh_key(username, new_refresh_hash));
  }
  return RefreshOutcome::unknown;
}

std::vector<std::string> KvGrantStore::grant_keys(std::string_view username) {
  auto keys = records_->keys(user_prefix(username) + "g.*");
  if (!keys) return {};
  return std::move(keys.value());
}

std::vector<GrantInfo> KvGrantStore::grants(std::string_view username) {
  std::vector<GrantInfo> out;
  if (!reachable()) return out;
  const std::string prefix = user_prefix(username) + "g.";
  for (const auto& key : grant_keys(username)) {
    auto value = value_of(*records_, key);
    auto record = value ? record_from_json(*value) : std::nullopt;
    if (!record) continue;
    const std::string grant_id = key.substr(prefix.size());
    auto used = value_of(*records_, used_key(username, grant_id));
    auto last_used = used ? number_in(*used) : std::nullopt;
    out.push_back(GrantInfo{record->client_id, record->client_name, record->client_site,
                            record->created, last_used.value_or(record->created)});
  }
  std::sort(out.begin(), out.end(),
            [](const GrantInfo& a, const GrantInfo& b) { return a.created < b.created; });
  return out;
}

Status KvGrantStore::revoke_client(std::string_view username, std::string_view client_id) {
  if (!reachable()) return make_error(kUnreachable);
  for (const auto& key : grant_keys(username)) {
    auto value = value_of(*records_, key);
    auto record = value ? record_from_json(*value) : std::nullopt;
    if (!record || record->client_id != client_id) continue;
    // Its tokens are refused from here on; they leave the buckets with their age.
    if (auto removed = records_->remove(key); !removed) return removed;
  }
  return Ok{};
}

namespace {

// The owner's switch is written again when it is older than this.
constexpr UnixSeconds kSwitchRenewEvery = UnixSeconds{7} * 24 * 60 * 60;

UnixSeconds wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool KvGrantStore::address_only(std::string_view username) {
  if (!reachable()) return false;
  const std::string key = switch_key(username);
  const std::optional<std::string> value = value_of(*records_, key);
  if (!value) return false;
  const std::string_view text = *value;
  UnixSeconds written = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), written);
  (void)end;
  const UnixSeconds now = wall_seconds();
  if (ec != std::errc() || now - written > kSwitchRenewEvery)
    (void)records_->put(key, std::to_string(now));
  return true;
}

Status KvGrantStore::set_address_only(std::string_view username, bool allowed) {
  if (!reachable()) return make_error(kUnreachable);
  if (!allowed) return records_->remove(switch_key(username));
  auto put = records_->put(switch_key(username), std::to_string(wall_seconds()));
  if (!put) return make_error(put.error());
  return Ok{};
}

Status remove_cluster_grants(const NatsClient& client, int replicas, std::string_view username) {
  const std::string pattern = user_prefix(username) + ">";
  for (auto [name, lifetime] :
       {std::pair{kRecordsBucket, kRefreshLifetime}, std::pair{kAccessBucket, kAccessLifetime},
        std::pair{kCodesBucket, kCodeLifetime}}) {
    auto bucket = open_bucket(client, name, replicas, lifetime);
    if (!bucket) return make_error(bucket.error());
    auto keys = (*bucket)->keys(pattern);
    if (!keys) return make_error(keys.error());
    for (const auto& key : *keys) {
      if (auto removed = (*bucket)->remove(key); !removed) return removed;
    }
  }
  return Ok{};
}

}  // namespace corvane::relay::cluster
