#include "relay/devices/router.h"

#include <algorithm>
#include <vector>

#include "relay/mcp/mcp_messages.h"

namespace corvane::relay {

namespace {

// A device that offered "cancel" stops a call on notifications/cancelled and does not answer it.
bool stops_calls(const DeviceLink& link) { return link.capabilities().has(kCapCancel); }

std::string cancelled_notification(std::uint64_t relay_id, const RpcErrorKind& why) {
  return dump_compact(Json{{"jsonrpc", "2.0"},
                           {"method", "notifications/cancelled"},
                           {"params", {{"requestId", relay_id}, {"reason", why.message}}}});
}

}  // namespace

LocalRouter::LocalRouter(Options options) : options_(options) {}

LocalRouter::~LocalRouter() {
  std::vector<std::uint64_t> ids;
  for (auto& [id, p] : pending_) ids.push_back(id);
  for (auto id : ids) finish_with_error(id, ReplyOutcome::gone, kDeviceGone);
  for (auto& [reply, r] : finished_) reply(std::move(r));
}

void LocalRouter::deliver(std::unique_lock<std::mutex>& lock) {
  Finished done;
  done.swap(finished_);
  lock.unlock();
  for (auto& [reply, r] : done) reply(std::move(r));
}

std::size_t LocalRouter::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void LocalRouter::attach(const std::string& username, std::shared_ptr<DeviceLink> link) {
  std::unique_lock lock(mutex_);
  Device& device = devices_[username];
  if (device.link) {
    // Requests already on the old session die with it; the new session has none of its state.
    fail_sent(device, ReplyOutcome::gone, kDeviceGone);
    auto old = std::move(device.link);
    device.link.reset();
    old->close();
  }
  device.link = std::move(link);
  device.unanswered.clear();
  // A device that signs in while the relay stops is sent on at once.
  device.leaving = moving_;
  device.told = false;
  pump(device);
  deliver(lock);
}

void LocalRouter::detach(const std::string& username, const DeviceLink* link) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(username);
  if (it == devices_.end() || it->second.link.get() != link) return;
  Device& device = it->second;
  fail_sent(device, ReplyOutcome::gone, kDeviceGone);
  std::deque<std::uint64_t> queued = std::move(device.queue);
  devices_.erase(it);
  for (auto id : queued) finish_with_error(id, ReplyOutcome::gone, kDeviceGone);
  deliver(lock);
}

std::size_t LocalRouter::online_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [name, device] : devices_) n += device.link != nullptr ? 1 : 0;
  return n;
}

void LocalRouter::close_device(const std::string& username) {
  std::shared_ptr<DeviceLink> link;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(username);
    if (it == devices_.end() || !it->second.link) return;
    link = it->second.link;
  }
  // The session's reader then ends and detaches, which answers what was waiting.
  link->close();
}

void LocalRouter::close_all() {
  std::vector<std::shared_ptr<DeviceLink>> links;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, device] : devices_) {
      if (device.link) links.push_back(device.link);
    }
  }
  // Closed outside the lock: each session's reader detaches itself, through this router.
  for (auto& link : links) link->close();
}

bool LocalRouter::online(const std::string& username) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(username);
  return it != devices_.end() && it->second.link != nullptr;
}

bool LocalRouter::busy(const std::string& username, const DeviceLink* link) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(username);
  return it != devices_.end() && it->second.link.get() == link && !it->second.unanswered.empty();
}

void LocalRouter::submit(const std::string& username, const std::string& scope,
                         ClientRequest request, TimePoint now, ReplyFn reply) {
  std::unique_lock lock(mutex_);
  auto refuse = [&](ReplyOutcome outcome, const RpcErrorKind& error) {
    finished_.emplace_back(std::move(reply),
                           RouterReply{outcome, error_reply_text(request.id_text, error), {}});
    deliver(lock);
  };
  auto it = devices_.find(username);
  if (it == devices_.end() || !it->second.link)
    return refuse(ReplyOutcome::offline, kDeviceOffline);
  if (it->second.leaving) return refuse(ReplyOutcome::moved, kDeviceOffline);
  Device& device = it->second;
  if (device.queue.size() >= options_.max_queued_per_device)
    return refuse(ReplyOutcome::busy, kDeviceBusy);
  Json& message = request.message;
  std::string client_key = dump_compact(message["id"]);
  std::uint64_t relay_id = next_id_;
  message["id"] = relay_id;
  std::string frame = dump_compact(message);
  if (frame.size() > options_.max_frame_to_device)
    return refuse(ReplyOutcome::too_large, kTooLarge);
  ++next_id_;
  Pending p;
  p.username = username;
  p.scope = scope;
  p.client_key = std::move(client_key);
  p.id_text = std::move(request.id_text);
  p.deadline =
      now + (request.timeout > Duration::zero() ? request.timeout : options_.request_timeout);
  p.reply = std::move(reply);
  p.frame = std::move(frame);
  p.streamable = request.streamable;
  // A client that reuses an id in its session loses the cancel mapping of the older request
  // only; both requests are still answered.
  by_client_[{p.scope, p.client_key}] = relay_id;
  pending_.emplace(relay_id, std::move(p));
  device.queue.push_back(relay_id);
  pump(device);
  deliver(lock);
}

std::vector<std::string> LocalRouter::move_devices(bool now) {
  std::unique_lock lock(mutex_);
  moving_ = true;
  std::vector<std::string> names;
  for (auto& [name, device] : devices_) {
    if (!device.link) continue;
    if (!device.leaving) names.push_back(name);
    device.leaving = true;
    if (now && !device.told) {
      device.told = true;
      device.link->close_for_restart();
    }
    tell_if_idle(device);
  }
  return names;
}

void LocalRouter::tell_if_idle(Device& device) {
  if (!device.leaving || device.told || !device.link || !device.unanswered.empty() ||
      !device.queue.empty()) {
    return;
  }
  // Told between two requests: nothing it was given is lost.
  device.told = true;
  device.link->close_for_restart();
}

void LocalRouter::pump(Device& device) {
  // A device of the original protocol serves one request at a time and reads nothing while a
  // tool runs, so the relay keeps the queue and hands over the next request when the previous
  // one is answered; one that offered more takes up to that many at once.
  while (device.link && !device.told && device.unanswered.size() < device.link->max_in_flight() &&
         !device.queue.empty()) {
    std::uint64_t id = device.queue.front();
    device.queue.pop_front();
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    it->second.sent = true;
    device.unanswered.insert(id);
    std::string frame = std::move(it->second.frame);
    it->second.frame.clear();
    device.link->send_text(std::move(frame));
  }
  tell_if_idle(device);
}

void LocalRouter::forward(const std::string& username, const std::string& scope, Json message) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(username);
  if (it == devices_.end() || !it->second.link) return;
  if (message.value("method", Json()) == "notifications/cancelled") {
    auto params = message.find("params");
    if (params != message.end() && params->is_object() && params->contains("requestId")) {
      std::string key = dump_compact((*params)["requestId"]);
      auto mapped = by_client_.find({scope, key});
      if (mapped == by_client_.end()) return;  // already answered: nothing to cancel
      std::uint64_t relay_id = mapped->second;
      auto pending = pending_.find(relay_id);
      if (pending != pending_.end() && !pending->second.sent) {
        // Never reached the device: drop it from the queue and answer the waiting POST.
        std::erase(it->second.queue, relay_id);
        finish_with_error(relay_id, ReplyOutcome::cancelled, kCancelled);
        deliver(lock);
        return;
      }
      (*params)["requestId"] = relay_id;
      if (stops_calls(*it->second.link)) {
        // The device stops the call and sends no answer: the client's POST is answered now
        // and the device's place is free at once.
        std::string frame = dump_compact(message);
        if (frame.size() <= options_.max_frame_to_device)
          it->second.link->send_text(std::move(frame));
        it->second.unanswered.erase(relay_id);
        // An answer already on its way is late, not a wrong id.
        settle(it->second, relay_id);
        finish_with_error(relay_id, ReplyOutcome::cancelled, kCancelled);
        pump(it->second);
        deliver(lock);
        return;
      }
    }
  }
  std::string frame = dump_compact(message);
  if (frame.size() > options_.max_frame_to_device) return;
  it->second.link->send_text(std::move(frame));
}

void LocalRouter::on_device_answer(const std::string& username, const DeviceLink* link,
                                   std::string frame, const DeviceAnswer& answer) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(username);
  if (it == devices_.end() || it->second.link.get() != link) return;
  Device& device = it->second;
  if (device.unanswered.erase(answer.relay_id) == 0) {
    // Late or answered twice: dropped. Any other id was never sent to this device, and the
    // request at it would otherwise wait for its time-out.
    if (!was_settled(device, answer.relay_id)) {
      fail_unanswered(device, kWrongAnswerId, std::nullopt);
      deliver(lock);
    }
    return;
  }
  settle(device, answer.relay_id);
  auto pending = pending_.find(answer.relay_id);
  if (pending != pending_.end()) {
    // The device's bytes with the client's id in place of the relay's: nothing is parsed or
    // copied beyond this one splice.
    const std::string& id_text = pending->second.id_text;
    std::optional<Span> result = answer.result;
    if (result && result->begin > answer.id.begin) {
      std::size_t shift_from = answer.id.end - answer.id.begin;
      result->begin = result->begin - shift_from + id_text.size();
      result->end = result->end - shift_from + id_text.size();
    }
    frame.replace(answer.id.begin, answer.id.end - answer.id.begin, id_text);
    finish(answer.relay_id,
           RouterReply{ReplyOutcome::answered, std::move(frame), result, answer.read_at});
  }
  pump(device);
  deliver(lock);
}

std::optional<StreamedRequest> LocalRouter::take_streamed(const std::string& username,
                                                          const DeviceLink* link,
                                                          std::uint64_t relay_id) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(username);
  if (it == devices_.end() || it->second.link.get() != link) return std::nullopt;
  Device& device = it->second;
  auto pending = pending_.find(relay_id);
  if (pending == pending_.end() || !pending->second.streamable ||
      !device.unanswered.contains(relay_id)) {
    return std::nullopt;
  }
  device.unanswered.erase(relay_id);
  settle(device, relay_id);
  Pending p = release(pending);
  pump(device);
  deliver(lock);
  return StreamedRequest{std::move(p.id_text), std::move(p.reply)};
}

void LocalRouter::expire(TimePoint now) {
  std::unique_lock lock(mutex_);
  std::vector<std::uint64_t> late;
  for (const auto& [id, p] : pending_) {
    if (p.deadline <= now) late.push_back(id);
  }
  // Every late one is settled before any device gets its next request: pumping in between
  // would send requests that are about to expire in this same pass.
  std::vector<Device*> touched;
  for (auto id : late) {
    auto p = pending_.find(id);
    if (p == pending_.end()) continue;
    auto device = devices_.find(p->second.username);
    finish_with_error(id, ReplyOutcome::timed_out, kDeviceTimeout);
    if (device == devices_.end()) continue;
    Device& d = device->second;
    std::erase(d.queue, id);
    // A late answer is dropped, and the expired request no longer makes the device busy: a
    // device that has frozen shows as silent, and its pinger drops it. The next request goes
    // out now and waits in the device's own buffers until the slow tool is done. Only a sent
    // request is settled: queued ones would push its id out of the settled window, and its
    // late answer would then fail whatever request is at the device by then.
    if (d.unanswered.erase(id) != 0) {
      settle(d, id);
      if (d.link) {
        if (stops_calls(*d.link)) d.link->send_text(cancelled_notification(id, kDeviceTimeout));
        d.link->request_expired();
      }
    }
    if (std::find(touched.begin(), touched.end(), &d) == touched.end()) touched.push_back(&d);
  }
  for (Device* d : touched) pump(*d);
  deliver(lock);
}

void LocalRouter::on_malformed_answer(const std::string& username, const DeviceLink* link,
                                      std::string_view why, std::optional<std::uint64_t> id) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(username);
  if (it == devices_.end() || it->second.link.get() != link) return;
  fail_unanswered(it->second, why, id);
  deliver(lock);
}

void LocalRouter::settle(Device& device, std::uint64_t relay_id) {
  // Enough that every request out at once can be given up on (expired, cancelled) and still
  // be recognised when its answer comes after all.
  constexpr std::size_t kSettledKept = 16;
  std::size_t kept = kSettledKept;
  if (device.link) kept = std::max(kept, 2 * device.link->max_in_flight());
  device.settled.push_back(relay_id);
  while (device.settled.size() > kept) device.settled.pop_front();
}

bool LocalRouter::was_settled(const Device& device, std::uint64_t relay_id) {
  return std::find(device.settled.begin(), device.settled.end(), relay_id) != device.settled.end();
}

void LocalRouter::fail_unanswered(Device& device, std::string_view why,
                                  std::optional<std::uint64_t> id) {
  // The one the frame seems to name, or else the one request at the device; a frame that
  // seems to name a request already given up on is its late answer, and fails no other.
  std::uint64_t target = 0;
  const bool named = id && device.unanswered.count(*id) != 0;
  const bool late = id && !named && was_settled(device, *id);
  if (named) {
    target = *id;
  } else if (!late && device.unanswered.size() == 1) {
    target = *device.unanswered.begin();
  } else {
    return;
  }
  device.unanswered.erase(target);
  settle(device, target);
  std::string message = std::string(kMalformedAnswer.message) + ": " + std::string(why);
  finish_with_error(target, ReplyOutcome::malformed, RpcErrorKind{kMalformedAnswer.code, message});
  pump(device);
}

void LocalRouter::fail_sent(Device& device, ReplyOutcome outcome, const RpcErrorKind& error) {
  std::vector<std::uint64_t> ids(device.unanswered.begin(), device.unanswered.end());
  device.unanswered.clear();
  for (auto id : ids) finish_with_error(id, outcome, error);
}

void LocalRouter::finish_with_error(std::uint64_t relay_id, ReplyOutcome outcome,
                                    const RpcErrorKind& error) {
  auto it = pending_.find(relay_id);
  if (it == pending_.end()) return;
  finish(relay_id, RouterReply{outcome, error_reply_text(it->second.id_text, error), {}});
}

void LocalRouter::finish(std::uint64_t relay_id, RouterReply reply) {
  auto it = pending_.find(relay_id);
  if (it == pending_.end()) return;
  Pending p = release(it);
  if (p.reply) finished_.emplace_back(std::move(p.reply), std::move(reply));
}

LocalRouter::Pending LocalRouter::release(std::unordered_map<std::uint64_t, Pending>::iterator it) {
  std::uint64_t relay_id = it->first;
  Pending p = std::move(it->second);
  pending_.erase(it);
  auto key = by_client_.find({p.scope, p.client_key});
  if (key != by_client_.end() && key->second == relay_id) by_client_.erase(key);
  return p;
}

ShardedRouter::ShardedRouter(LocalRouter::Options options, std::size_t shards) {
  shards_.resize(std::max<std::size_t>(shards, 1));
  for (auto& s : shards_) s = std::make_unique<LocalRouter>(options);
}

std::size_t ShardedRouter::pending_count() const {
  std::size_t n = 0;
  for (const auto& s : shards_) n += s->pending_count();
  return n;
}

std::size_t ShardedRouter::online_count() const {
  std::size_t n = 0;
  for (const auto& s : shards_) n += s->online_count();
  return n;
}

}  // namespace corvane::relay
