#include "relay/cluster/nats_router.h"

#include <utility>

#include "relay/cluster/nats_router_internal.h"
#include "relay/cluster/subjects.h"
#include "relay/mcp/mcp_messages.h"

namespace corvane::relay::cluster {

// The owner's side: the device sessions this node holds, their subscriptions, which of two
// nodes keeps a device that signed in at both, and the requests served here for any node's
// clients.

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

std::vector<std::string> NatsRouter::move_devices(bool now) { return local_->move_devices(now); }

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
