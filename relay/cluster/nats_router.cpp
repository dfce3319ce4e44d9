#include "relay/cluster/nats_router.h"

#include <algorithm>
#include <charconv>
#include <future>

#include "relay/cluster/subjects.h"
#include "relay/mcp/mcp_messages.h"

namespace corvane::relay::cluster {

// What travels between nodes. Every message is one line of space-separated ASCII fields, then
// bytes:
//
//   on corvane.dev.<key>, reply to the requester's inbox:
//     req <requester-node> <id> <remaining-ms> <total> <scope-len> <id-len>\n <bytes>
//         the bytes are the client's session, its id as written, then the request's JSON;
//         total counts them all, of which this message carries the first
//     fwd <scope-len>\n <scope><message JSON>
//   on the requester's inbox, from the owner:
//     ack <owner-node> <owner's inbox for this request>\n
//     ans <outcome> <total> <result-begin|-> <result-end|->\n <first bytes of the answer>
//   between the two inboxes:
//     more <offset>\n <bytes>      the next bytes of a request or an answer
//     credit <offset>\n            the sender may send bytes up to offset
//   on corvane.ctl.<key>:
//     attach <node> <wall-clock ms>
//
// A sender starts with a window of credit and the receiver grants more as it takes chunks.
// A node's inbox subject for one request is <inbox>.<shard>.<id>, ids unique in the node.

struct NatsRouter::DeviceSub {
  NatsRouter* router;
  std::string username;  // empty: a subscription of the node, not of a device
};

struct NatsRouter::Outgoing {
  std::string id_text;
  TimePoint deadline;
  std::optional<TimePoint> sent_at;  // when the first message went out
  TimePoint probed_at;               // acknowledged or last asked about
  ReplyFn reply;
  std::string owner;        // from the acknowledgement
  std::string owner_inbox;  // where more request bytes and answer credits go
  bool answering = false;
  ReplyOutcome outcome = ReplyOutcome::answered;
  std::optional<Span> result;
  std::size_t answer_total = 0;
  std::string text;
};

struct NatsRouter::Upload {
  std::shared_ptr<const std::string> data;
  std::string head;  // the first message's line
  std::string first_subject;
  std::string subject;  // where the chunks after the first go; empty until known
  std::string peer;     // the receiving node; empty until known
  std::size_t sent = 0;
  std::size_t credit = 0;
  bool started = false;
  TimePoint moved;  // when credit last came
};

struct NatsRouter::Incoming {
  std::string username;
  std::string requester;
  std::string reply_to;
  std::string bytes;
  std::size_t total = 0;
  std::size_t scope_len = 0;
  std::size_t id_len = 0;
  std::int64_t remaining_ms = 0;
  TimePoint deadline;  // the requester has given up by then
  TimePoint moved;     // when bytes last came
};

namespace {

// Room for the line in front of a chunk's bytes.
constexpr std::size_t kHeadRoom = 256;

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    auto space = line.find(' ');
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The line and the bytes after it.
std::pair<std::string_view, std::string_view> split_head(std::string_view data) {
  auto newline = data.find('\n');
  if (newline == std::string_view::npos) return {data, {}};
  return {data.substr(0, newline), data.substr(newline + 1)};
}

std::string_view last_token(std::string_view subject) {
  auto dot = subject.rfind('.');
  return dot == std::string_view::npos ? subject : subject.substr(dot + 1);
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view message_data(natsMsg* msg) {
  const char* data = natsMsg_GetData(msg);
  int length = natsMsg_GetDataLength(msg);
  if (data == nullptr || length <= 0) return {};
  return {data, static_cast<std::size_t>(length)};
}

constexpr int kOutcomes = static_cast<int>(ReplyOutcome::cancelled) + 1;

}  // namespace

Result<std::unique_ptr<NatsRouter>> NatsRouter::create(natsConnection* connection,
                                                       Options options) {
  std::unique_ptr<NatsRouter> router(new NatsRouter(connection, std::move(options)));
  if (auto started = router->start(); !started) return make_error(started.error());
  return router;
}

NatsRouter::NatsRouter(natsConnection* connection, Options options)
    : connection_(connection),
      options_(std::move(options)),
      node_id_(options_.node_id.empty() ? new_node_id() : options_.node_id),
      inbox_(node_inbox(node_id_)),
      dead_after_(options_.heartbeat_interval * 5 / 2),
      local_(std::make_unique<ShardedRouter>(options_.local, options_.local_shards)) {
  options_.inbox_shards = std::max<std::size_t>(options_.inbox_shards, 1);
  options_.window_chunks = std::max<std::size_t>(options_.window_chunks, 1);
  max_payload_ = static_cast<std::size_t>(std::max<std::int64_t>(
      natsConnection_GetMaxPayload(connection_), static_cast<std::int64_t>(2 * kHeadRoom)));
}

Status NatsRouter::start() {
  auto subscribe = [&](const std::string& subject, bool unlimited) -> Status {
    auto* closure = new DeviceSub{this, {}};
    natsSubscription* sub = subscribe_with(subject.c_str(), nullptr, on_node_message, closure);
    if (sub == nullptr) return make_error("NATS: cannot subscribe to " + subject);
    // Answers are bounded by the credit each transfer grants; a library limit would drop
    // chunks instead.
    if (unlimited) natsSubscription_SetPendingLimits(sub, -1, -1);
    std::lock_guard lock(mutex_);
    node_subscriptions_.push_back(sub);
    return Ok{};
  };
  // Read by the heartbeat thread itself, not by libnats's delivery pool: a long handler there
  // (a large request being parsed) must not make a live node look dead.
  if (natsStatus s = natsConnection_SubscribeSync(&heartbeats_, connection_, kAllHeartbeatSubjects);
      s != NATS_OK) {
    return make_error(std::string("NATS: cannot subscribe to heartbeats: ") +
                      natsStatus_GetText(s));
  }
  if (auto s = subscribe(kAllControlSubjects, false); !s) return s;
  for (std::size_t shard = 0; shard < options_.inbox_shards; ++shard) {
    if (auto s = subscribe(inbox_ + "." + std::to_string(shard) + ".*", true); !s) return s;
  }
  worker_ = std::thread([this] { worker_loop(); });
  beat_ = std::thread([this] { beat_loop(); });
  return Ok{};
}

NatsRouter::~NatsRouter() {
  // Nothing new may start: no subscription change, no heartbeat, no chunk.
  {
    std::lock_guard lock(work_mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  // Ends the heartbeat thread's wait for the next heartbeat.
  if (heartbeats_ != nullptr) natsSubscription_Unsubscribe(heartbeats_);
  if (worker_.joinable()) worker_.join();
  if (beat_.joinable()) beat_.join();
  natsSubscription_Destroy(heartbeats_);
  // Then no handler may run: every subscription ends, and its completion says when its last
  // handler has returned.
  std::vector<natsSubscription*> subs;
  {
    std::lock_guard lock(mutex_);
    subs = std::move(node_subscriptions_);
    for (auto& [name, owned] : owned_) {
      if (owned.subscription != nullptr) subs.push_back(owned.subscription);
      owned.subscription = nullptr;
    }
  }
  for (auto* sub : subs) unsubscribe(sub);
  {
    std::unique_lock lock(subs_mutex_);
    subs_done_.wait(lock, [this] { return live_subscriptions_ == 0; });
  }
  // The requests of other nodes' clients that wait here are answered (the small answers still
  // go out); then this node's own clients hear that their devices are out of reach.
  local_.reset();
  Replies replies;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, o] : outgoing_) ids.push_back(id);
    for (auto id : ids) finish(replies, id, ReplyOutcome::gone, kDeviceGone);
  }
  for (auto& [fn, reply] : replies) fn(std::move(reply));
}

natsSubscription* NatsRouter::subscribe_with(const char* subject, const char* queue,
                                             natsMsgHandler handler, DeviceSub* closure) {
  // Counted first: the completion may come (the connection closing) as soon as it is set.
  {
    std::lock_guard lock(subs_mutex_);
    ++live_subscriptions_;
  }
  natsSubscription* sub = nullptr;
  natsStatus s =
      queue == nullptr
          ? natsConnection_Subscribe(&sub, connection_, subject, handler, closure)
          : natsConnection_QueueSubscribe(&sub, connection_, subject, queue, handler, closure);
  if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub, on_subscription_done, closure);
  if (s == NATS_OK) return sub;
  // No completion will come. A closure that a handler may have seen is left alone.
  if (sub == nullptr) delete closure;
  if (sub != nullptr) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  std::lock_guard lock(subs_mutex_);
  --live_subscriptions_;
  return nullptr;
}

void NatsRouter::on_subscription_done(void* closure) {
  auto* device = static_cast<DeviceSub*>(closure);
  NatsRouter* router = device->router;
  delete device;
  std::lock_guard lock(router->subs_mutex_);
  --router->live_subscriptions_;
  // Under the lock: the destructor cannot go on (and free the condition) before this returns.
  router->subs_done_.notify_all();
}

void NatsRouter::on_node_message(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg,
                                 void* closure) {
  NatsRouter* router = static_cast<DeviceSub*>(closure)->router;
  std::string_view subject = natsMsg_GetSubject(msg);
  if (subject.starts_with("corvane.ctl.")) {
    router->control_message(subject, message_data(msg));
  } else {
    router->inbox_message(subject, msg);
  }
  natsMsg_Destroy(msg);
}

void NatsRouter::on_device_message(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg,
                                   void* closure) {
  const auto* device = static_cast<const DeviceSub*>(closure);
  device->router->device_message(*device, msg);
  natsMsg_Destroy(msg);
}

std::string NatsRouter::inbox_for(std::uint64_t id) const {
  return inbox_ + "." + std::to_string(id % options_.inbox_shards) + "." + std::to_string(id);
}

std::size_t NatsRouter::chunk_size() const {
  std::size_t chunk = max_payload_;
  if (options_.max_chunk != 0) chunk = std::min(chunk, options_.max_chunk + kHeadRoom);
  return chunk;
}

bool NatsRouter::publish(const std::string& subject, std::string_view data, const char* reply) {
  const int length = static_cast<int>(data.size());
  natsStatus s =
      reply == nullptr
          ? natsConnection_Publish(connection_, subject.c_str(), data.data(), length)
          : natsConnection_PublishRequest(connection_, subject.c_str(), reply, data.data(), length);
  return s == NATS_OK;
}

void NatsRouter::post(std::function<void()> task) {
  {
    std::lock_guard lock(work_mutex_);
    if (stopping_) return;
    work_.push_back(std::move(task));
  }
  work_ready_.notify_all();
}

void NatsRouter::worker_loop() {
  std::unique_lock lock(work_mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
    if (stopping_) return;
    auto task = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void NatsRouter::beat_loop() {
  auto next_beat = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(work_mutex_);
      if (stopping_) return;
    }
    if (Clock::now() >= next_beat) {
      if (!heartbeats_paused_) publish(heartbeat_subject(node_id_), "");
      watch_peers();
      next_beat += options_.heartbeat_interval;
      next_beat = std::max(next_beat, Clock::now());
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_beat - Clock::now());
    natsMsg* msg = nullptr;
    natsStatus s =
        natsSubscription_NextMsg(&msg, heartbeats_, std::max<std::int64_t>(wait.count(), 1));
    if (s == NATS_OK) {
      heartbeat_message(natsMsg_GetSubject(msg));
      natsMsg_Destroy(msg);
    } else if (s != NATS_TIMEOUT) {
      // Unsubscribed (stopping) or the connection closed: keep time without it.
      std::unique_lock lock(work_mutex_);
      work_ready_.wait_until(lock, next_beat, [this] { return stopping_; });
    }
  }
}

bool NatsRouter::node_alive(const std::string& node, TimePoint now) const {
  auto it = last_heard_.find(node);
  return it != last_heard_.end() && now - it->second <= dead_after_;
}

void NatsRouter::heard(const std::string& node, TimePoint now) {
  TimePoint& last = last_heard_[node];
  last = std::max(last, now);
}

void NatsRouter::watch_peers() {
  TimePoint now = options_.clock();
  Replies replies;
  std::vector<std::pair<std::string, std::uint64_t>> probes;  // owner's inbox, request
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> dead;
    for (auto& [id, o] : outgoing_) {
      if (!o.sent_at) continue;
      if (!o.owner.empty() && now - o.probed_at >= options_.probe_interval) {
        o.probed_at = now;
        probes.emplace_back(o.owner_inbox, id);
      }
      // Unacknowledged for this long: the node that took it died before it could answer.
      bool gone = o.owner.empty() ? now - *o.sent_at > 2 * dead_after_ : !node_alive(o.owner, now);
      if (gone) dead.push_back(id);
    }
    // Never sent again: the owner may have handed it to the device already.
    for (auto id : dead) finish(replies, id, ReplyOutcome::gone, kDeviceGone);
    std::erase_if(uploads_, [&](const auto& entry) {
      return !entry.second.peer.empty() && !node_alive(entry.second.peer, now);
    });
    std::erase_if(incoming_, [&](const auto& entry) {
      return entry.second.deadline <= now || !node_alive(entry.second.requester, now);
    });
    std::erase_if(last_heard_,
                  [&](const auto& entry) { return now - entry.second > 100 * dead_after_; });
  }
  for (const auto& [inbox, id] : probes) publish(inbox, "probe\n", inbox_for(id).c_str());
  deliver(replies);
}

void NatsRouter::finish(Replies& replies, std::uint64_t id, ReplyOutcome outcome,
                        const RpcErrorKind& error) {
  auto it = outgoing_.find(id);
  if (it == outgoing_.end()) return;
  replies.emplace_back(std::move(it->second.reply),
                       RouterReply{outcome, error_reply_text(it->second.id_text, error), {}});
  outgoing_.erase(it);
  uploads_.erase(id);
}

void NatsRouter::deliver(Replies& replies) {
  for (auto& [fn, reply] : replies) {
    if (!fn) continue;
    if (options_.run_reply) {
      options_.run_reply(
          [fn = std::move(fn), reply = std::move(reply)]() mutable { fn(std::move(reply)); });
    } else {
      fn(std::move(reply));
    }
  }
}

// ---- DeviceLinks: the sessions this node holds.

void NatsRouter::attach(const std::string& username, std::shared_ptr<DeviceLink> link) {
  local_->attach(username, std::move(link));
  {
    std::lock_guard lock(mutex_);
    Owned& owned = owned_[username];
    if (owned.key.empty()) {
      owned.key = device_key(username);
      owned_by_key_[owned.key] = username;
    }
    owned.attached_ms = wall_ms();
    owned.retired = false;
  }
  post([this, username] { reconcile(username, true); });
}

void NatsRouter::detach(const std::string& username, const DeviceLink* link) {
  local_->detach(username, link);
  post([this, username] { reconcile(username, false); });
}

bool NatsRouter::online(const std::string& username) const { return local_->online(username); }

bool NatsRouter::busy(const std::string& username, const DeviceLink* link) const {
  return local_->busy(username, link);
}

std::size_t NatsRouter::online_count() const { return local_->online_count(); }

std::size_t NatsRouter::pending_count() const {
  std::lock_guard lock(mutex_);
  return outgoing_.size();
}

std::size_t NatsRouter::transfers() const {
  std::lock_guard lock(mutex_);
  return uploads_.size() + incoming_.size();
}

void NatsRouter::close_device(const std::string& username) { local_->close_device(username); }

void NatsRouter::close_all() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, owned] : owned_) names.push_back(name);
  }
  for (const auto& name : names) local_->close_device(name);
}

// On the worker: makes the device's subscription match whether this node holds its session.
void NatsRouter::reconcile(const std::string& username, bool announce) {
  natsSubscription* drop = nullptr;
  bool subscribe = false;
  std::string key;
  std::int64_t attached_ms = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = owned_.find(username);
    if (it == owned_.end()) return;
    Owned& owned = it->second;
    // Read under mutex_, so that an attach in between is seen by its own later reconcile.
    bool here = local_->online(username);
    key = owned.key;
    attached_ms = owned.attached_ms;
    if (!here || owned.retired) {
      drop = std::exchange(owned.subscription, nullptr);
      if (!here) {
        owned_by_key_.erase(owned.key);
        owned_.erase(it);
      }
      announce = false;
    } else {
      subscribe = owned.subscription == nullptr;
    }
  }
  unsubscribe(drop);
  if (subscribe) {
    auto* closure = new DeviceSub{this, username};
    natsSubscription* sub =
        subscribe_with(device_subject(key).c_str(), kOwnerQueue, on_device_message, closure);
    if (sub == nullptr) {
      // Held here but unreachable from the cluster: the device had better reconnect to a node
      // that can serve it.
      local_->close_device(username);
      return;
    }
    bool keep = false;
    {
      std::lock_guard lock(mutex_);
      auto it = owned_.find(username);
      if (it != owned_.end() && !it->second.retired && it->second.subscription == nullptr) {
        it->second.subscription = sub;
        keep = true;
      }
    }
    if (!keep) unsubscribe(sub);
  }
  if (announce) {
    publish(control_subject(key), "attach " + node_id_ + " " + std::to_string(attached_ms));
  }
}

void NatsRouter::unsubscribe(natsSubscription* sub) {
  if (sub == nullptr) return;
  // Drained, not dropped: a request already delivered here is still taken and answered
  // (offline, once the device has gone) instead of being left to the requester's watch.
  if (natsSubscription_Drain(sub) != NATS_OK) natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}

bool NatsRouter::settle(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  post([this, done, timeout] {
    done->set_value(natsConnection_FlushTimeout(connection_, timeout.count()) == NATS_OK);
  });
  if (result.wait_for(timeout * 2) != std::future_status::ready) return false;
  return result.get();
}

void NatsRouter::control_message(std::string_view subject, std::string_view data) {
  auto fields = fields_of(data);
  if (fields.size() != 3 || fields[0] != "attach" || fields[1] == node_id_) return;
  auto their_ms = number<std::int64_t>(fields[2]);
  if (!their_ms) return;
  std::string username;
  {
    std::lock_guard lock(mutex_);
    auto key = owned_by_key_.find(std::string(last_token(subject)));
    if (key == owned_by_key_.end()) return;
    Owned& owned = owned_.at(key->second);
    // Both nodes compare the same two pairs, so exactly one of two sessions survives even when
    // they opened at once.
    if (std::pair(owned.attached_ms, std::string_view(node_id_)) >
        std::pair(*their_ms, fields[1])) {
      return;
    }
    owned.retired = true;
    username = key->second;
  }
  // The session's reader ends and detaches, which answers what waits for the device here.
  local_->close_device(username);
  post([this, username] { reconcile(username, false); });
}

void NatsRouter::heartbeat_message(std::string_view subject) {
  // corvane.node.<id>.hb
  subject.remove_prefix(std::string_view("corvane.node.").size());
  auto dot = subject.find('.');
  if (dot == std::string_view::npos) return;
  std::lock_guard lock(mutex_);
  heard(std::string(subject.substr(0, dot)), options_.clock());
}

// ---- RequestRouter: this node's clients.

void NatsRouter::submit(const std::string& username, const std::string& scope,
                        ClientRequest request, TimePoint now, ReplyFn reply) {
  std::string json = dump_compact(request.message);
  const std::uint64_t id = next_id_++;
  auto timeout_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.local.request_timeout);
  std::string head =
      "req " + node_id_ + " " + std::to_string(id) + " " + std::to_string(timeout_ms.count()) +
      " " + std::to_string(scope.size() + request.id_text.size() + json.size()) + " " +
      std::to_string(scope.size()) + " " + std::to_string(request.id_text.size()) + "\n";
  const std::string subject = device_subject(device_key(username));
  const std::string reply_to = inbox_for(id);
  std::size_t size = head.size() + scope.size() + request.id_text.size() + json.size();
  Outgoing outgoing;
  outgoing.id_text = request.id_text;
  outgoing.deadline = now + options_.local.request_timeout;
  outgoing.reply = std::move(reply);
  if (size <= chunk_size()) {
    std::string message = std::move(head);
    message.reserve(size);
    message += scope;
    message += request.id_text;
    message += json;
    outgoing.sent_at = options_.clock();
    {
      std::lock_guard lock(mutex_);
      outgoing_.emplace(id, std::move(outgoing));
    }
    if (!publish(subject, message, reply_to.c_str())) {
      Replies replies;
      {
        std::lock_guard lock(mutex_);
        finish(replies, id, ReplyOutcome::offline, kDeviceOffline);
      }
      deliver(replies);
    }
    return;
  }
  // Longer than one message: the worker sends it in chunks as the owner grants credit.
  auto data = std::make_shared<std::string>();
  data->reserve(size - head.size());
  *data += scope;
  *data += request.id_text;
  *data += json;
  json.clear();
  json.shrink_to_fit();
  Upload upload;
  upload.data = std::move(data);
  upload.head = std::move(head);
  upload.first_subject = subject;
  upload.credit = options_.window_chunks * chunk_size();
  {
    std::lock_guard lock(mutex_);
    outgoing_.emplace(id, std::move(outgoing));
    uploads_.emplace(id, std::move(upload));
  }
  post([this, id] { pump(id); });
}

void NatsRouter::forward(const std::string& username, const std::string& scope, Json message) {
  std::string json = dump_compact(message);
  std::string data = "fwd " + std::to_string(scope.size()) + "\n";
  if (data.size() + scope.size() + json.size() > chunk_size()) return;  // no client sends such
  data += scope;
  data += json;
  publish(device_subject(device_key(username)), data);
}

void NatsRouter::on_device_answer(const std::string& username, const DeviceLink* link,
                                  std::string frame, const DeviceAnswer& answer) {
  local_->on_device_answer(username, link, std::move(frame), answer);
}

void NatsRouter::expire(TimePoint now) {
  local_->expire(now);
  Replies replies;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> late;
    for (const auto& [id, o] : outgoing_) {
      if (o.deadline <= now) late.push_back(id);
    }
    for (auto id : late) finish(replies, id, ReplyOutcome::timed_out, kDeviceTimeout);
  }
  deliver(replies);
}

// On the worker: sends what the upload's credit allows.
void NatsRouter::pump(std::uint64_t id) {
  const std::string reply_to = inbox_for(id);
  std::string message;
  for (;;) {
    std::shared_ptr<const std::string> data;
    std::string subject;
    std::size_t from = 0;
    std::size_t to = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = uploads_.find(id);
      if (it == uploads_.end()) return;
      Upload& u = it->second;
      const std::size_t size = u.data->size();
      if (!u.started) {
        u.started = true;
        message = u.head;
        subject = u.first_subject;
        to = std::min(size, chunk_size() - u.head.size());
        if (auto o = outgoing_.find(id); o != outgoing_.end()) o->second.sent_at = options_.clock();
      } else {
        if (u.subject.empty() || u.sent >= std::min(u.credit, size)) return;
        from = u.sent;
        message = "more " + std::to_string(from) + "\n";
        subject = u.subject;
        to = std::min({size, from + chunk_size() - message.size(), u.credit});
      }
      u.sent = to;
      data = u.data;
    }
    message.append(*data, from, to - from);
    // The receiver answers "stop" here when it no longer wants the rest.
    publish(subject, message, reply_to.c_str());
    if (to == data->size()) {
      // Only now: until the last bytes are out, a probe must find the request in progress.
      std::lock_guard lock(mutex_);
      uploads_.erase(id);
      return;
    }
  }
}

void NatsRouter::take_credit(std::uint64_t id, std::size_t offset) {
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || offset <= it->second.credit) return;
    it->second.credit = offset;
    it->second.moved = options_.clock();
  }
  post([this, id] { pump(id); });
}

void NatsRouter::inbox_message(std::string_view subject, natsMsg* msg) {
  auto id = number<std::uint64_t>(last_token(subject));
  if (!id) return;
  if (natsMsg_IsNoResponders(msg)) {
    Replies replies;
    {
      std::lock_guard lock(mutex_);
      finish(replies, *id, ReplyOutcome::offline, kDeviceOffline);
    }
    deliver(replies);
    return;
  }
  auto [head, data] = split_head(message_data(msg));
  auto fields = fields_of(head);
  if (fields.empty()) return;
  if (fields[0] == "ack" && fields.size() == 3) {
    std::string owner(fields[1]);
    {
      std::lock_guard lock(mutex_);
      auto it = outgoing_.find(*id);
      if (it == outgoing_.end()) return;
      it->second.owner = owner;
      it->second.owner_inbox = std::string(fields[2]);
      it->second.probed_at = options_.clock();
      heard(owner, options_.clock());
      auto upload = uploads_.find(*id);
      if (upload == uploads_.end()) return;
      upload->second.subject = it->second.owner_inbox;
      upload->second.peer = owner;
    }
    post([this, id = *id] { pump(id); });
  } else if (fields[0] == "ans" || (fields[0] == "more" && fields.size() == 2)) {
    bool wanted = false;
    if (fields[0] == "ans") {
      auto parsed = answer_head(head);
      if (parsed) {
        wanted = take_answer(*id, &*parsed, 0, data);
      } else {
        Replies replies;
        {
          std::lock_guard lock(mutex_);
          finish(replies, *id, ReplyOutcome::gone, kDeviceGone);
        }
        deliver(replies);
      }
    } else if (auto offset = number<std::size_t>(fields[1])) {
      bool request_chunk = false;
      {
        std::lock_guard lock(mutex_);
        request_chunk = incoming_.contains(*id);
      }
      wanted = request_chunk ? take_request_chunk(*id, *offset, data)
                             : take_answer(*id, nullptr, *offset, data);
    }
    // Given up here (time-out, a dead peer): the sender frees the rest instead of waiting
    // for credit that never comes.
    const char* sender = natsMsg_GetReply(msg);
    if (!wanted && sender != nullptr) publish(sender, "stop\n");
  } else if (fields[0] == "credit" && fields.size() == 2) {
    if (auto offset = number<std::size_t>(fields[1])) take_credit(*id, *offset);
  } else if (fields[0] == "probe") {
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      // A transfer that has not moved for two rounds of probes lost a chunk or a credit on
      // the way: it is given up rather than left to the deadline.
      const TimePoint stale = options_.clock() - 2 * options_.probe_interval;
      if (auto u = uploads_.find(*id); u != uploads_.end() && u->second.moved < stale) {
        uploads_.erase(u);
      }
      if (auto in = incoming_.find(*id); in != incoming_.end() && in->second.moved < stale) {
        incoming_.erase(in);
      }
      known = serving_.contains(*id) || uploads_.contains(*id) || incoming_.contains(*id);
    }
    const char* asker = natsMsg_GetReply(msg);
    if (!known && asker != nullptr) publish(asker, "unknown\n");
  } else if (fields[0] == "unknown") {
    // Its answer was lost on the way (any answer sent before this came first): never sent
    // again, the request is answered here.
    Replies replies;
    {
      std::lock_guard lock(mutex_);
      finish(replies, *id, ReplyOutcome::gone, kDeviceGone);
    }
    deliver(replies);
  } else if (fields[0] == "stop") {
    Replies replies;
    {
      std::lock_guard lock(mutex_);
      uploads_.erase(*id);
      // A request the owner stopped taking will not be answered.
      finish(replies, *id, ReplyOutcome::gone, kDeviceGone);
    }
    deliver(replies);
  }
}

std::optional<NatsRouter::AnswerHead> NatsRouter::answer_head(std::string_view head) {
  auto fields = fields_of(head);
  if (fields.size() != 5) return std::nullopt;
  auto outcome = number<int>(fields[1]);
  auto total = number<std::size_t>(fields[2]);
  auto begin = number<std::size_t>(fields[3]);
  auto end = number<std::size_t>(fields[4]);
  if (!outcome || *outcome < 0 || *outcome >= kOutcomes || !total ||
      begin.has_value() != end.has_value() || (begin && (*begin > *end || *end > *total))) {
    return std::nullopt;
  }
  AnswerHead parsed{static_cast<ReplyOutcome>(*outcome), *total, std::nullopt};
  if (begin) parsed.result = Span{*begin, *end};
  return parsed;
}

bool NatsRouter::take_answer(std::uint64_t id, const AnswerHead* head, std::size_t offset,
                             std::string_view data) {
  Replies replies;
  std::string credit_to;
  std::string credit;
  bool wanted = true;
  {
    std::lock_guard lock(mutex_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end()) return false;  // answered already (time-out, owner gone)
    Outgoing& o = it->second;
    bool fits = head != nullptr ? !o.answering && data.size() <= head->total
                                : o.answering && offset == o.text.size() &&
                                      data.size() <= o.answer_total - offset;
    if (!fits) {
      finish(replies, id, ReplyOutcome::gone, kDeviceGone);
      wanted = false;
    } else {
      if (head != nullptr) {
        o.answering = true;
        o.outcome = head->outcome;
        o.result = head->result;
        o.answer_total = head->total;
        o.text.reserve(head->total);
      }
      o.text.append(data);
      if (o.text.size() == o.answer_total) {
        replies.emplace_back(std::move(o.reply),
                             RouterReply{o.outcome, std::move(o.text), o.result});
        outgoing_.erase(it);
      } else {
        credit_to = o.owner_inbox;
        credit = "credit " + std::to_string(o.text.size() + options_.window_chunks * chunk_size());
      }
    }
  }
  if (!credit_to.empty()) publish(credit_to, credit);
  deliver(replies);
  return wanted;
}

// ---- The owner's side: requests for the devices this node holds.

void NatsRouter::device_message(const DeviceSub& device, natsMsg* msg) {
  auto [head, data] = split_head(message_data(msg));
  if (head.starts_with("req ")) {
    const char* reply_to = natsMsg_GetReply(msg);
    if (reply_to != nullptr) take_request(device, head, data, reply_to);
    return;
  }
  auto fields = fields_of(head);
  if (fields.size() != 2 || fields[0] != "fwd") return;
  auto scope_len = number<std::size_t>(fields[1]);
  if (!scope_len || *scope_len > data.size()) return;
  auto message = parse_json_strict(data.substr(*scope_len));
  if (!message || !message->is_object()) return;
  local_->forward(device.username, std::string(data.substr(0, *scope_len)), std::move(*message));
}

void NatsRouter::take_request(const DeviceSub& device, std::string_view head, std::string_view data,
                              const char* reply_to) {
  auto fields = fields_of(head);
  if (fields.size() != 7) return;
  std::string requester(fields[1]);
  auto remaining = number<std::int64_t>(fields[3]);
  auto total = number<std::size_t>(fields[4]);
  auto scope_len = number<std::size_t>(fields[5]);
  auto id_len = number<std::size_t>(fields[6]);
  if (!remaining || !total || !scope_len || !id_len || *scope_len + *id_len > *total ||
      data.size() > *total) {
    return;
  }
  const std::uint64_t id = next_id_++;
  {
    std::lock_guard lock(mutex_);
    heard(requester, options_.clock());
    if (data.size() < *total) {
      Incoming in;
      in.username = device.username;
      in.requester = requester;
      in.reply_to = reply_to;
      in.bytes.reserve(*total);
      in.bytes.append(data);
      in.total = *total;
      in.scope_len = *scope_len;
      in.id_len = *id_len;
      in.remaining_ms = *remaining;
      in.deadline = options_.clock() + std::chrono::milliseconds(*remaining);
      in.moved = options_.clock();
      incoming_.emplace(id, std::move(in));
    } else {
      serving_.insert(id);
    }
  }
  // At once, before anything can hold this up: from here on the requester watches this node's
  // heartbeats instead of waiting for an acknowledgement. (The chunks that follow find the
  // entry made above.)
  publish(reply_to, "ack " + node_id_ + " " + inbox_for(id) + "\n");
  if (data.size() < *total) {
    publish(reply_to,
            "credit " + std::to_string(data.size() + options_.window_chunks * chunk_size()));
    return;
  }
  run_request(device.username, requester, reply_to, id, data, *scope_len, *id_len, *remaining);
}

bool NatsRouter::take_request_chunk(std::uint64_t id, std::size_t offset, std::string_view data) {
  Incoming done;
  std::string credit_to;
  std::string credit;
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return false;
    Incoming& in = it->second;
    if (offset != in.bytes.size() || data.size() > in.total - offset) {
      // Out of order or too long: "stop" tells the requester.
      incoming_.erase(it);
      return false;
    }
    in.bytes.append(data);
    in.moved = options_.clock();
    if (in.bytes.size() < in.total) {
      credit_to = in.reply_to;
      credit = "credit " + std::to_string(in.bytes.size() + options_.window_chunks * chunk_size());
    } else {
      done = std::move(in);
      incoming_.erase(it);
      serving_.insert(id);
    }
  }
  if (!credit_to.empty()) {
    publish(credit_to, credit);
    return true;
  }
  // Parsed on the worker: a long request would hold up the delivery thread's other
  // subscriptions.
  post([this, id, done = std::move(done)] {
    run_request(done.username, done.requester, done.reply_to, id, done.bytes, done.scope_len,
                done.id_len, done.remaining_ms);
  });
  return true;
}

void NatsRouter::run_request(const std::string& username, const std::string& requester,
                             const std::string& reply_to, std::uint64_t id, std::string_view bytes,
                             std::size_t scope_len, std::size_t id_len, std::int64_t remaining_ms) {
  std::string scope(bytes.substr(0, scope_len));
  std::string id_text(bytes.substr(scope_len, id_len));
  auto message = parse_json_strict(bytes.substr(scope_len + id_len));
  if (!message || !message->is_object()) {
    send_answer(requester, reply_to, id,
                RouterReply{ReplyOutcome::gone, error_reply_text(id_text, kDeviceGone), {}});
    return;
  }
  // The local router gives it request_timeout from the time passed: pass the time that leaves
  // it what the requester has left.
  TimePoint now =
      options_.clock() + std::chrono::milliseconds(remaining_ms) - options_.local.request_timeout;
  local_->submit(username, scope, ClientRequest{std::move(*message), std::move(id_text)}, now,
                 [this, requester, reply_to, id](RouterReply reply) {
                   send_answer(requester, reply_to, id, std::move(reply));
                 });
}

void NatsRouter::send_answer(const std::string& requester, const std::string& reply_to,
                             std::uint64_t id, RouterReply reply) {
  std::string head =
      "ans " + std::to_string(static_cast<int>(reply.outcome)) + " " +
      std::to_string(reply.text.size()) + " " +
      (reply.result ? std::to_string(reply.result->begin) + " " + std::to_string(reply.result->end)
                    : std::string("- -")) +
      "\n";
  // Small answers go out from the thread that has them; a long one is sent by the worker as
  // credit comes, from the one copy that the device's frame became.
  constexpr std::size_t kInline = std::size_t{64} << 10;
  if (head.size() + reply.text.size() <= std::min(kInline, chunk_size())) {
    head += reply.text;
    publish(reply_to, head);
    std::lock_guard lock(mutex_);
    serving_.erase(id);
    return;
  }
  Upload upload;
  upload.data = std::make_shared<const std::string>(std::move(reply.text));
  upload.head = std::move(head);
  upload.first_subject = reply_to;
  upload.subject = reply_to;
  upload.peer = requester;
  upload.credit = options_.window_chunks * chunk_size();
  upload.moved = options_.clock();
  {
    std::lock_guard lock(mutex_);
    serving_.erase(id);
    uploads_.emplace(id, std::move(upload));
  }
  post([this, id] { pump(id); });
}

}  // namespace corvane::relay::cluster
