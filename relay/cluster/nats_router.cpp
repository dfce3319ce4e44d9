#include "relay/cluster/nats_router.h"

#include <algorithm>
#include <future>
#include <optional>

#include "relay/cluster/nats_router_internal.h"
#include "relay/cluster/subjects.h"
#include "relay/mcp/mcp_messages.h"

namespace corvane::relay::cluster {

// NatsRouter's lifecycle, its subscriptions and worker thread, and the requesting side: this
// node's clients' requests, sent to the device's owner and answered from its inbox.

Result<std::unique_ptr<NatsRouter>> NatsRouter::create(const NatsClient& client, Options options) {
  std::unique_ptr<NatsRouter> router(new NatsRouter(client.connection(), std::move(options)));
  if (auto started = router->start(client); !started) return make_error(started.error());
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

Status NatsRouter::start(const NatsClient& client) {
  auto bucket = KvBucket::open(client, options_.owners);
  if (!bucket) return make_error(bucket.error());
  owner_bucket_ = std::move(bucket.value());
  auto watch = owner_bucket_->watch(owner_key("*"));
  if (!watch) return make_error(watch.error());
  owner_watch_ = std::move(watch.value());
  owner_watcher_ = std::thread([this] { owner_watch_loop(); });
  claims_ = std::thread([this] { kv_loop(); });
  {
    std::unique_lock lock(mutex_);
    if (!owners_changed_.wait_for(lock, client.setup_timeout(), [&] { return owners_loaded_; })) {
      return make_error("NATS: the devices' owners did not load in time");
    }
  }
  auto subscribe = [&](const std::string& subject, natsMsgHandler handler,
                       bool unlimited) -> Status {
    auto* closure = new DeviceSub{this};
    natsSubscription* sub = subscribe_with(subject.c_str(), nullptr, handler, closure);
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
  if (auto s = subscribe(node_devices_subject(node_id_), on_device_message, false); !s) return s;
  for (std::size_t shard = 0; shard < options_.inbox_shards; ++shard) {
    if (auto s = subscribe(inbox_ + "." + std::to_string(shard) + ".*", on_node_message, true);
        !s) {
      return s;
    }
  }
  worker_ = std::thread([this] { worker_loop(); });
  beat_ = std::thread([this] { beat_loop(); });
  return Ok{};
}

NatsRouter::~NatsRouter() {
  // No record is written or read any more; requests that waited for one are answered below.
  {
    std::lock_guard lock(kv_mutex_);
    kv_stopping_ = true;
  }
  kv_ready_.notify_all();
  if (owner_watch_) owner_watch_->stop();
  if (claims_.joinable()) claims_.join();
  if (owner_watcher_.joinable()) owner_watcher_.join();
  // Nothing new may start: no heartbeat, no chunk.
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

void NatsRouter::unsubscribe(natsSubscription* sub) {
  if (sub == nullptr) return;
  // Drained, not dropped: a request already delivered here is still taken and answered
  // (offline, once the device has gone) instead of being left to the requester's watch.
  if (natsSubscription_Drain(sub) != NATS_OK) natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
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
  static_cast<DeviceSub*>(closure)->router->inbox_message(natsMsg_GetSubject(msg), msg);
  natsMsg_Destroy(msg);
}

void NatsRouter::on_device_message(natsConnection* /*nc*/, natsSubscription* /*sub*/, natsMsg* msg,
                                   void* closure) {
  static_cast<DeviceSub*>(closure)->router->device_message(msg);
  natsMsg_Destroy(msg);
}

std::string NatsRouter::inbox_for(std::uint64_t id) const {
  return inbox_ + "." + std::to_string(id % options_.inbox_shards) + "." + std::to_string(id);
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

void NatsRouter::kv_post(std::function<void()> task) {
  {
    std::lock_guard lock(kv_mutex_);
    if (kv_stopping_) return;
    kv_work_.push_back(std::move(task));
  }
  kv_ready_.notify_all();
}

void NatsRouter::kv_loop() {
  std::unique_lock lock(kv_mutex_);
  for (;;) {
    kv_ready_.wait(lock, [this] { return kv_stopping_ || !kv_work_.empty(); });
    if (kv_stopping_) return;
    auto task = std::move(kv_work_.front());
    kv_work_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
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

bool NatsRouter::settle(std::chrono::milliseconds timeout) {
  // The records claimed so far first (the claims thread takes its work in order).
  auto claimed = std::make_shared<std::promise<void>>();
  auto claims = claimed->get_future();
  kv_post([claimed] { claimed->set_value(); });
  if (claims.wait_for(timeout) != std::future_status::ready) return false;
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  post([this, done, timeout] {
    done->set_value(natsConnection_FlushTimeout(connection_, timeout.count()) == NATS_OK);
  });
  if (result.wait_for(timeout * 2) != std::future_status::ready) return false;
  return result.get();
}

// ---- RequestRouter: this node's clients.

void NatsRouter::submit(const std::string& username, const std::string& scope,
                        ClientRequest request, TimePoint now, ReplyFn reply) {
  std::string json = dump_compact(request.message);
  const std::uint64_t id = next_id_++;
  const Duration timeout =
      request.timeout > Duration::zero() ? request.timeout : options_.local.request_timeout;
  auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  std::string head =
      "req " + node_id_ + " " + std::to_string(id) + " " + std::to_string(timeout_ms.count()) +
      " " + std::to_string(scope.size() + request.id_text.size() + json.size()) + " " +
      std::to_string(scope.size()) + " " + std::to_string(request.id_text.size()) + "\n";
  std::size_t size = head.size() + scope.size() + request.id_text.size() + json.size();
  Outgoing outgoing;
  outgoing.key = device_key(username);
  outgoing.id_text = request.id_text;
  outgoing.deadline = now + timeout;
  outgoing.reply = std::move(reply);
  const std::string key = outgoing.key;
  if (size <= chunk_size()) {
    auto message = std::make_shared<std::string>(std::move(head));
    message->reserve(size);
    *message += scope;
    *message += request.id_text;
    *message += json;
    outgoing.message = std::move(message);
    std::lock_guard lock(mutex_);
    outgoing_.emplace(id, std::move(outgoing));
  } else {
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
    upload.credit = options_.window_chunks * chunk_size();
    std::lock_guard lock(mutex_);
    outgoing_.emplace(id, std::move(outgoing));
    uploads_.emplace(id, std::move(upload));
  }
  with_owner(key, false, [this, id](const std::string* node) { send_to(id, node); });
}

void NatsRouter::forward(const std::string& username, const std::string& scope, Json message) {
  std::string json = dump_compact(message);
  auto data = std::make_shared<std::string>("fwd " + std::to_string(scope.size()) + "\n");
  if (data->size() + scope.size() + json.size() > chunk_size()) return;  // no client sends such
  *data += scope;
  *data += json;
  std::string key = device_key(username);
  with_owner(key, false, [this, key, data](const std::string* node) {
    if (node != nullptr) publish(device_subject(*node, key), *data);
  });
}

void NatsRouter::with_owner(const std::string& key, bool fresh, OwnerFn send) {
  std::optional<std::string> node;
  {
    std::lock_guard lock(mutex_);
    if (!fresh && !resolving_.contains(key)) {
      if (auto it = owners_.find(key); it != owners_.end()) node = it->second.node;
    }
    if (!node) ++resolving_[key];
  }
  if (node) {
    send(&*node);
    return;
  }
  kv_post([this, key, fresh, send = std::move(send)] {
    std::optional<std::string> found;
    if (!fresh) {
      std::lock_guard lock(mutex_);
      if (auto it = owners_.find(key); it != owners_.end()) found = it->second.node;
    }
    if (!found) {
      auto entry = owner_bucket_->get_entry(owner_key(key));
      std::string replaced;
      if (entry && entry->has_value()) {
        std::lock_guard lock(mutex_);
        replaced = apply_owner(key, Owner{std::move((*entry)->value), (*entry)->revision});
        if (auto it = owners_.find(key); it != owners_.end()) found = it->second.node;
      }
      if (!replaced.empty()) local_->close_device(replaced);
    }
    send(found ? &*found : nullptr);
    std::lock_guard lock(mutex_);
    if (auto it = resolving_.find(key); it != resolving_.end() && --it->second == 0) {
      resolving_.erase(it);
    }
  });
}

void NatsRouter::send_to(std::uint64_t id, const std::string* node) {
  std::shared_ptr<const std::string> message;
  std::string subject;
  bool upload = false;
  bool offline = node == nullptr;
  if (!offline) {
    std::lock_guard lock(mutex_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end()) return;
    Outgoing& o = it->second;
    // The bucket still names the node that said it does not hold the device.
    offline = o.moves > 0 && o.node == *node;
    o.node = *node;
    subject = device_subject(*node, o.key);
    if (auto u = uploads_.find(id); u != uploads_.end()) {
      u->second.first_subject = subject;
      upload = true;
    } else {
      message = o.message;
      o.sent_at = options_.clock();
    }
  }
  if (!offline && upload) {
    post([this, id] { pump(id); });
    return;
  }
  if (offline || message == nullptr || !publish(subject, *message, inbox_for(id).c_str())) {
    finish_now(id, ReplyOutcome::offline, kDeviceOffline);
  }
}

void NatsRouter::moved(std::uint64_t id) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end()) return;
    Outgoing& o = it->second;
    // A long request is not sent again; nor one that moves on and on.
    constexpr int kMaxMoves = 2;
    if (o.message != nullptr && o.owner.empty() && o.moves < kMaxMoves) {
      ++o.moves;
      o.sent_at.reset();
      key = o.key;
    }
  }
  if (key.empty()) {
    finish_now(id, ReplyOutcome::offline, kDeviceOffline);
    return;
  }
  with_owner(key, true, [this, id](const std::string* node) { send_to(id, node); });
}

void NatsRouter::on_device_answer(const std::string& username, const DeviceLink* link,
                                  std::string frame, const DeviceAnswer& answer) {
  local_->on_device_answer(username, link, std::move(frame), answer);
}

void NatsRouter::on_malformed_answer(const std::string& username, const DeviceLink* link,
                                     std::string_view why, std::optional<std::uint64_t> id) {
  local_->on_malformed_answer(username, link, why, id);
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

void NatsRouter::inbox_message(std::string_view subject, natsMsg* msg) {
  auto id = number<std::uint64_t>(last_token(subject));
  if (!id) return;
  if (natsMsg_IsNoResponders(msg)) {
    // The node the mirror named is gone (its connection closed), and nobody took the request:
    // as for "moved", the bucket may name the device's next owner.
    moved(*id);
    return;
  }
  auto [head, data] = split_head(message_data(msg));
  auto fields = fields_of(head);
  if (fields.empty()) return;
  if (fields[0] == "ack" && fields.size() == 3) {
    take_ack(*id, fields[1], fields[2]);
  } else if (fields[0] == "moved") {
    moved(*id);
  } else if (fields[0] == "ans" || (fields[0] == "more" && fields.size() == 2)) {
    take_bytes(*id, head, fields, data, natsMsg_GetReply(msg));
  } else if (fields[0] == "credit" && fields.size() == 2) {
    if (auto offset = number<std::size_t>(fields[1])) take_credit(*id, *offset);
  } else if (fields[0] == "probe") {
    answer_probe(*id, natsMsg_GetReply(msg));
  } else if (fields[0] == "unknown") {
    // Its answer was lost on the way (any answer sent before this came first): never sent
    // again, the request is answered here.
    finish_now(*id, ReplyOutcome::gone, kDeviceGone);
  } else if (fields[0] == "stop") {
    stop_transfer(*id);
  }
}

void NatsRouter::take_ack(std::uint64_t id, std::string_view owner_node,
                          std::string_view owner_inbox) {
  std::string owner(owner_node);
  {
    std::lock_guard lock(mutex_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end()) return;
    it->second.owner = owner;
    it->second.owner_inbox = std::string(owner_inbox);
    it->second.message.reset();
    it->second.probed_at = options_.clock();
    heard(owner, options_.clock());
    auto upload = uploads_.find(id);
    if (upload == uploads_.end()) return;
    upload->second.subject = it->second.owner_inbox;
    upload->second.peer = owner;
  }
  post([this, id] { pump(id); });
}

void NatsRouter::finish_now(std::uint64_t id, ReplyOutcome outcome, const RpcErrorKind& error) {
  Replies replies;
  {
    std::lock_guard lock(mutex_);
    finish(replies, id, outcome, error);
  }
  deliver(replies);
}

}  // namespace corvane::relay::cluster
