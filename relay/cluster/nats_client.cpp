#include "relay/cluster/nats_client.h"

#include <nats/nats.h>

#include <cstring>

#include "relay/cluster/subjects.h"

namespace corvane::relay::cluster {

namespace {

// libnats's message delivery pool, shared by every subscription of the process.
constexpr int kDeliveryThreads = 4;

Error nats_error(std::string_view what, natsStatus status) {
  std::string text = "NATS: ";
  text += what;
  text += ": ";
  text += natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  if (const char* detail = nats_GetLastError(&last); detail != nullptr && *detail != '\0') {
    text += " (";
    text += detail;
    text += ")";
  }
  return make_error(std::move(text));
}

struct ParsedUrl {
  std::string url;  // without credentials
  std::string user;
  std::string password;
  bool has_credentials = false;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::string_view scheme;
  for (std::string_view s : {"nats://", "tls://"}) {
    if (text.substr(0, s.size()) == s) scheme = s;
  }
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  ParsedUrl parsed;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    auto colon = info.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parsed.user = std::string(info.substr(0, colon));
    parsed.password = std::string(info.substr(colon + 1));
    parsed.has_credentials = true;
    rest = rest.substr(at + 1);
  }
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return std::nullopt;
  }
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  parsed.url = std::string(scheme) + std::string(rest);
  return parsed;
}

}  // namespace

Result<NatsSettings> parse_nats_urls(std::string_view list) {
  NatsSettings settings;
  bool have_credentials = false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto parsed = parse_url(item);
    if (!parsed) {
      // An unparsable URL may still hold a password: name it only when it has none.
      std::string shown = item.find('@') == std::string_view::npos ? std::string(item) : "(hidden)";
      return make_error("--nats: not a NATS URL (nats://[user:password@]host:port): " + shown);
    }
    if (parsed->has_credentials) {
      if (have_credentials &&
          (parsed->user != settings.user || parsed->password != settings.password)) {
        return make_error("--nats: the URLs name different credentials");
      }
      settings.user = parsed->user;
      settings.password = parsed->password;
      have_credentials = true;
    }
    settings.urls.push_back(std::move(parsed->url));
  }
  if (settings.urls.empty()) return make_error("--nats: no URL given");
  return settings;
}

std::string redacted_urls(const NatsSettings& settings) {
  std::string text;
  for (const auto& url : settings.urls) {
    if (!text.empty()) text += ',';
    if (settings.user.empty()) {
      text += url;
    } else {
      auto scheme_end = url.find("://") + 3;
      text += url.substr(0, scheme_end) + settings.user + ":***@" + url.substr(scheme_end);
    }
  }
  return text;
}

Result<std::unique_ptr<NatsClient>> NatsClient::connect(const NatsSettings& settings) {
  natsOptions* options = nullptr;
  if (natsStatus s = natsOptions_Create(&options); s != NATS_OK) {
    return nats_error("options", s);
  }
  std::vector<const char*> servers;
  for (const auto& url : settings.urls) servers.push_back(url.c_str());
  natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK && !settings.user.empty()) {
    s = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
  }
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, settings.connect_timeout.count());
  // A node keeps trying every server of the list for as long as it runs.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  // Every reply subject, JetStream's included, under the tree that only relay nodes may use.
  if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(options, kInboxPrefix);
  // A node subscribes once per device it holds: a delivery thread each (libnats's default)
  // would be thousands of threads. The shared pool keeps each subscription's order.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options, true);
  if (s == NATS_OK) s = nats_SetMessageDeliveryPoolSize(kDeliveryThreads);
  // A request crosses three messages (request, acknowledgement, answer), each otherwise
  // waiting for libnats's flusher thread to pick it up.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(options, true);
  if (s == NATS_OK && !settings.ca_file.empty()) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCATrustedCertificates(options, settings.ca_file.c_str());
    }
  }
  if (s != NATS_OK) {
    natsOptions_Destroy(options);
    return nats_error("options", s);
  }
  natsConnection* connection = nullptr;
  s = natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);
  if (s != NATS_OK) return nats_error("cannot connect to " + redacted_urls(settings), s);
  jsCtx* jetstream = nullptr;
  if (s = natsConnection_JetStream(&jetstream, connection, nullptr); s != NATS_OK) {
    natsConnection_Destroy(connection);
    return nats_error("JetStream", s);
  }
  return std::unique_ptr<NatsClient>(new NatsClient(connection, jetstream));
}

NatsClient::~NatsClient() {
  jsCtx_Destroy(jetstream_);
  natsConnection_Destroy(connection_);
}

bool NatsClient::connected() const {
  return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

Result<std::unique_ptr<KvBucket>> KvBucket::open(const NatsClient& client,
                                                 const KvBucketConfig& config) {
  kvStore* store = nullptr;
  natsStatus s = js_KeyValue(&store, client.jetstream(), config.name.c_str());
  if (s == NATS_NOT_FOUND) {
    kvConfig c;
    kvConfig_Init(&c);
    c.Bucket = config.name.c_str();
    c.Replicas = config.replicas;
    c.History = 1;
    c.MaxValueSize = config.max_value_size;
    c.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(config.ttl).count();
    c.StorageType = js_FileStorage;
    s = js_CreateKeyValue(&store, client.jetstream(), &c);
  }
  if (s != NATS_OK) return nats_error("bucket " + config.name, s);
  return std::unique_ptr<KvBucket>(new KvBucket(store));
}

KvBucket::~KvBucket() { kvStore_Destroy(store_); }

Result<std::uint64_t> KvBucket::create(const std::string& key, std::string_view value) {
  std::uint64_t revision = 0;
  natsStatus s =
      kvStore_Create(&revision, store_, key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s == NATS_OK) return revision;
  if (auto existing = get(key); existing && existing->has_value()) return make_error("exists");
  return nats_error("create", s);
}

Result<std::uint64_t> KvBucket::put(const std::string& key, std::string_view value) {
  std::uint64_t revision = 0;
  natsStatus s =
      kvStore_Put(&revision, store_, key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s != NATS_OK) return nats_error("put", s);
  return revision;
}

Result<std::optional<std::string>> KvBucket::get(const std::string& key) {
  kvEntry* entry = nullptr;
  natsStatus s = kvStore_Get(&entry, store_, key.c_str());
  if (s == NATS_NOT_FOUND) return std::optional<std::string>{};
  if (s != NATS_OK) return nats_error("get", s);
  const char* data = static_cast<const char*>(kvEntry_Value(entry));
  std::string value(data == nullptr ? "" : std::string(data, kvEntry_ValueLen(entry)));
  kvEntry_Destroy(entry);
  return std::optional<std::string>(std::move(value));
}

Status KvBucket::remove(const std::string& key) {
  if (natsStatus s = kvStore_Delete(store_, key.c_str()); s != NATS_OK) {
    return nats_error("delete", s);
  }
  return Ok{};
}

Result<std::unique_ptr<KvWatch>> KvBucket::watch_all() {
  kvWatcher* watcher = nullptr;
  if (natsStatus s = kvStore_WatchAll(&watcher, store_, nullptr); s != NATS_OK) {
    return nats_error("watch", s);
  }
  return std::unique_ptr<KvWatch>(new KvWatch(watcher));
}

KvWatch::~KvWatch() { kvWatcher_Destroy(watcher_); }

void KvWatch::stop() { kvWatcher_Stop(watcher_); }

Result<std::optional<KvEvent>> KvWatch::next(std::chrono::milliseconds timeout) {
  kvEntry* entry = nullptr;
  natsStatus s = kvWatcher_Next(&entry, watcher_, timeout.count());
  if (s == NATS_TIMEOUT) return std::optional<KvEvent>{};
  if (s != NATS_OK) return nats_error("watch", s);
  KvEvent event;
  if (entry == nullptr) {
    event.kind = KvEvent::Kind::caught_up;
    return std::optional<KvEvent>(std::move(event));
  }
  event.key = kvEntry_Key(entry);
  if (kvEntry_Operation(entry) == kvOp_Put) {
    const char* data = static_cast<const char*>(kvEntry_Value(entry));
    if (data != nullptr)
      event.value.assign(data, static_cast<std::size_t>(kvEntry_ValueLen(entry)));
  } else {
    event.kind = KvEvent::Kind::removed;
  }
  kvEntry_Destroy(entry);
  return std::optional<KvEvent>(std::move(event));
}

}  // namespace corvane::relay::cluster
