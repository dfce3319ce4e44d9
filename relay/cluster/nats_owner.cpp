#include "relay/cluster/nats_router.h"

#include <algorithm>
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
    // Until this session's record is written, a newer epoch seen elsewhere is compared with
    // that record, not with an older session's.
    owned.epoch = 0;
    owned.retired = false;
  }
  kv_post([this, username] { claim(username); });
}

void NatsRouter::detach(const std::string& username, const DeviceLink* link) {
  local_->detach(username, link);
  std::lock_guard lock(mutex_);
  // Read under mutex_, so that an attach in between is seen (it locks after its own attach).
  if (local_->online(username)) return;
  auto it = owned_.find(username);
  if (it == owned_.end()) return;
  // The record is left as it is: the node it names answers "moved", and the next session,
  // here or elsewhere, writes a newer one.
  owned_by_key_.erase(it->second.key);
  owned_.erase(it);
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

// ---- Ownership records.

void NatsRouter::claim(const std::string& username) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    auto it = owned_.find(username);
    if (it == owned_.end() || it->second.retired || !local_->online(username)) return;
    key = it->second.key;
  }
  auto epoch = owner_bucket_->put(owner_key(key), node_id_);
  if (!epoch) {
    // Held here but unreachable from the cluster: the device had better reconnect to a node
    // that can serve it.
    local_->close_device(username);
    return;
  }
  std::string replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = apply_owner(key, Owner{node_id_, *epoch});
    auto it = owned_.find(username);
    if (it != owned_.end()) {
      it->second.epoch = std::max(it->second.epoch, *epoch);
      // A newer session elsewhere whose record the watch brought before this one's came back.
      const Owner& newest = owners_[key];
      if (newest.node != node_id_ && newest.epoch > *epoch && !it->second.retired) {
        it->second.retired = true;
        replaced = username;
      }
    }
  }
  // The session's reader ends and detaches, which answers what waits for the device here.
  if (!replaced.empty()) local_->close_device(replaced);
}

std::string NatsRouter::apply_owner(const std::string& key, Owner owner) {
  if (!is_node_id(owner.node)) return {};
  Owner& known = owners_[key];
  if (owner.epoch <= known.epoch) return {};
  known = std::move(owner);
  auto name = owned_by_key_.find(key);
  if (name == owned_by_key_.end() || known.node == node_id_) return {};
  Owned& owned = owned_.at(name->second);
  if (owned.retired || owned.epoch == 0 || known.epoch <= owned.epoch) return {};
  owned.retired = true;
  return name->second;
}

void NatsRouter::owner_watch_loop() {
  const auto stopped = [this] {
    std::lock_guard lock(kv_mutex_);
    return kv_stopping_;
  };
  while (auto event = owner_watch_->next_until(std::chrono::milliseconds(500), stopped)) {
    std::string replaced;
    {
      std::lock_guard lock(mutex_);
      if (event->kind == KvEvent::Kind::caught_up) {
        owners_loaded_ = true;
        owners_changed_.notify_all();
        continue;
      }
      std::string key = event->key.substr(owner_key("").size());
      if (event->kind == KvEvent::Kind::removed) {
        owners_.erase(key);
        continue;
      }
      replaced = apply_owner(key, Owner{std::move(event->value), event->revision});
    }
    if (!replaced.empty()) local_->close_device(replaced);
  }
}

std::string NatsRouter::held(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto name = owned_by_key_.find(std::string(key));
  if (name == owned_by_key_.end() || owned_.at(name->second).retired) return {};
  return name->second;
}

void NatsRouter::device_message(natsMsg* msg) {
  std::string username = held(last_token(natsMsg_GetSubject(msg)));
  if (!username.empty() && !local_->online(username)) username.clear();
  auto [head, data] = split_head(message_data(msg));
  if (head.starts_with("req ")) {
    const char* reply_to = natsMsg_GetReply(msg);
    if (reply_to == nullptr) return;
    if (username.empty()) {
      // Not served here, so the requester may send it to the device's next owner.
      publish(reply_to, "moved\n");
      return;
    }
    take_request(username, head, data, reply_to);
    return;
  }
  auto fields = fields_of(head);
  if (username.empty() || fields.size() != 2 || fields[0] != "fwd") return;
  auto scope_len = number<std::size_t>(fields[1]);
  if (!scope_len || *scope_len > data.size()) return;
  auto message = parse_json_strict(data.substr(*scope_len));
  if (!message || !message->is_object()) return;
  local_->forward(username, std::string(data.substr(0, *scope_len)), std::move(*message));
}

void NatsRouter::take_request(const std::string& username, std::string_view head,
                              std::string_view data, const char* reply_to) {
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
      in.username = username;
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
  run_request(username, requester, reply_to, id, data, *scope_len, *id_len, *remaining);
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
