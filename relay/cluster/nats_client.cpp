#include "relay/cluster/nats_client.h"

#include <nats/nats.h>

#include <cstring>
#include <thread>
#include <utility>

#include "relay/cluster/subjects.h"

namespace corvane::relay::cluster {

namespace {

// libnats's message delivery pool, shared by every subscription of the process.
constexpr int kDeliveryThreads = 4;
constexpr std::chrono::milliseconds kWriteDeadline{2000};
// How long listing keys waits for each next entry of the bucket.
constexpr std::chrono::milliseconds kKeysTimeout{2000};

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

// libnats gives a stored value's time as nanoseconds since the epoch.
std::chrono::system_clock::time_point server_time(std::int64_t nanoseconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace

Result<std::unique_ptr<NatsClient>> NatsClient::connect(const NatsSettings& settings) {
  natsOptions* options = nullptr;
  if (natsStatus s = natsOptions_Create(&options); s != NATS_OK) {
    return nats_error("options", s);
  }
  std::vector<const char*> servers;
  for (const auto& url : settings.urls) servers.push_back(url.c_str());
  natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, settings.ping_interval.count());
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, settings.max_pings_out);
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
  // Publishing threads (io threads among them) write to the socket: a server that stopped
  // reading (a network cut that drops packets) must fail the write and start a reconnect,
  // never hold them, and libnats's connection lock, indefinitely.
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(options, kWriteDeadline.count());
  if (s == NATS_OK && !settings.ca_file.empty()) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCATrustedCertificates(options, settings.ca_file.c_str());
    }
  }
  if (s == NATS_OK && !settings.cert_file.empty()) {
    s = natsOptions_SetSecure(options, true);
    if (s == NATS_OK) {
      s = natsOptions_LoadCertificatesChain(options, settings.cert_file.c_str(),
                                            settings.key_file.c_str());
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
  jsCtx* setup = nullptr;
  jsOptions js_options;
  s = jsOptions_Init(&js_options);
  if (s == NATS_OK) {
    js_options.Wait = settings.kv_timeout.count();
    s = natsConnection_JetStream(&jetstream, connection, &js_options);
  }
  if (s == NATS_OK) {
    js_options.Wait = settings.kv_setup_timeout.count();
    s = natsConnection_JetStream(&setup, connection, &js_options);
  }
  if (s != NATS_OK) {
    jsCtx_Destroy(jetstream);
    natsConnection_Destroy(connection);
    return nats_error("JetStream", s);
  }
  return std::unique_ptr<NatsClient>(
      new NatsClient(connection, jetstream, setup, settings.kv_setup_timeout));
}

NatsClient::~NatsClient() {
  jsCtx_Destroy(setup_jetstream_);
  jsCtx_Destroy(jetstream_);
  natsConnection_Destroy(connection_);
}

void release_nats_library(std::chrono::milliseconds timeout) {
  (void)nats_CloseAndWait(timeout.count());
}

bool NatsClient::connected() const {
  return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsClient::closed() const { return natsConnection_IsClosed(connection_); }

std::string NatsClient::last_error() const {
  const char* text = nullptr;
  if (natsConnection_GetLastError(connection_, &text) == NATS_OK || text == nullptr) return {};
  return text;
}

Status NatsClient::round_trip(std::chrono::milliseconds timeout) const {
  if (natsStatus s = natsConnection_FlushTimeout(connection_, timeout.count()); s != NATS_OK) {
    return nats_error("round trip", s);
  }
  return Ok{};
}

Result<std::unique_ptr<KvBucket>> KvBucket::open(const NatsClient& client,
                                                 const KvBucketConfig& config) {
  // Made (a replicated stream may take a while to form) with the patient context; bound to
  // the quick one, which every later call of the bucket goes through.
  kvStore* store = nullptr;
  natsStatus s = js_KeyValue(&store, client.setup_jetstream(), config.name.c_str());
  if (s == NATS_NOT_FOUND) {
    kvConfig c;
    kvConfig_Init(&c);
    c.Bucket = config.name.c_str();
    c.Replicas = config.replicas;
    c.History = 1;
    c.MaxValueSize = config.max_value_size;
    c.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(config.ttl).count();
    c.StorageType = js_FileStorage;
    s = js_CreateKeyValue(&store, client.setup_jetstream(), &c);
  }
  if (s == NATS_OK) {
    kvStore_Destroy(store);
    store = nullptr;
    // A stream made a moment ago may still be choosing its leader: asked again, patiently.
    const auto deadline = std::chrono::steady_clock::now() + client.setup_timeout();
    do {
      s = js_KeyValue(&store, client.jetstream(), config.name.c_str());
    } while ((s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS) &&
             std::chrono::steady_clock::now() < deadline);
  }
  if (s != NATS_OK) return nats_error("bucket " + config.name, s);
  return std::unique_ptr<KvBucket>(new KvBucket(store, client.jetstream(), config.name));
}

KvBucket::~KvBucket() { kvStore_Destroy(store_); }

Result<std::uint64_t> KvBucket::create(const std::string& key, std::string_view value) {
  std::uint64_t revision = 0;
  natsStatus s =
      kvStore_Create(&revision, store_, key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s == NATS_OK) return revision;
  // Unanswered: asking again whether the key exists would wait as long once more.
  if (s == NATS_TIMEOUT) return nats_error("create", s);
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

Result<std::uint64_t> KvBucket::update(const std::string& key, std::string_view value,
                                       std::uint64_t last_revision) {
  std::uint64_t revision = 0;
  natsStatus s = kvStore_Update(&revision, store_, key.c_str(), value.data(),
                                static_cast<int>(value.size()), last_revision);
  if (s != NATS_OK) return nats_error("update", s);
  return revision;
}

Result<std::optional<std::string>> KvBucket::get(const std::string& key) {
  auto entry = get_entry(key);
  if (!entry) return make_error(entry.error());
  if (!entry->has_value()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*entry)->value));
}

Result<std::optional<KvEntry>> KvBucket::get_entry(const std::string& key) {
  kvEntry* entry = nullptr;
  natsStatus s = kvStore_Get(&entry, store_, key.c_str());
  if (s == NATS_NOT_FOUND) return std::optional<KvEntry>{};
  if (s != NATS_OK) return nats_error("get", s);
  KvEntry out;
  const char* data = static_cast<const char*>(kvEntry_Value(entry));
  if (data != nullptr) out.value.assign(data, static_cast<std::size_t>(kvEntry_ValueLen(entry)));
  out.revision = kvEntry_Revision(entry);
  out.created = server_time(kvEntry_Created(entry));
  kvEntry_Destroy(entry);
  return std::optional<KvEntry>(std::move(out));
}

Result<std::uint64_t> KvBucket::last_revision() {
  jsStreamInfo* info = nullptr;
  jsErrCode code{};
  const std::string stream = "KV_" + name_;
  natsStatus s = js_GetStreamInfo(&info, jetstream_, stream.c_str(), nullptr, &code);
  if (s != NATS_OK) return nats_error("stream info", s);
  std::uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  return last;
}

Result<std::chrono::seconds> KvBucket::ttl() {
  kvStatus* status = nullptr;
  if (natsStatus s = kvStore_Status(&status, store_); s != NATS_OK) {
    return nats_error("bucket status", s);
  }
  auto ttl = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::nanoseconds(kvStatus_TTL(status)));
  kvStatus_Destroy(status);
  return ttl;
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

Result<std::unique_ptr<KvWatch>> KvBucket::watch(const std::string& keys) {
  kvWatcher* watcher = nullptr;
  if (natsStatus s = kvStore_Watch(&watcher, store_, keys.c_str(), nullptr); s != NATS_OK) {
    return nats_error("watch", s);
  }
  return std::unique_ptr<KvWatch>(new KvWatch(watcher));
}

Result<std::vector<std::string>> KvBucket::keys(const std::string& filter) {
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  options.MetaOnly = true;
  kvWatcher* watcher = nullptr;
  if (natsStatus s = kvStore_Watch(&watcher, store_, filter.c_str(), &options); s != NATS_OK) {
    return nats_error("keys", s);
  }
  KvWatch watch(watcher);
  std::vector<std::string> out;
  for (;;) {
    kvEntry* entry = nullptr;
    // The watch marks the end of the stored values with an empty entry.
    natsStatus s = kvWatcher_Next(&entry, watcher, kKeysTimeout.count());
    if (s != NATS_OK) return nats_error("keys", s);
    if (entry == nullptr) break;
    if (kvEntry_Operation(entry) == kvOp_Put) out.emplace_back(kvEntry_Key(entry));
    kvEntry_Destroy(entry);
  }
  return out;
}

KvWatch::~KvWatch() { kvWatcher_Destroy(watcher_); }

void KvWatch::stop() { kvWatcher_Stop(watcher_); }

std::optional<KvEvent> KvWatch::next_until(std::chrono::milliseconds poll,
                                           const std::function<bool()>& stopped) {
  while (!stopped()) {
    auto event = next(poll);
    if (!event) {
      // Stopped, or the connection is down.
      if (stopped()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (event->has_value()) return std::move(**event);
  }
  return std::nullopt;
}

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
  event.revision = kvEntry_Revision(entry);
  event.created = server_time(kvEntry_Created(entry));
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
