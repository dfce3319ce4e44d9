#include "relay/router.h"

#include <vector>

#include "relay/mcp_messages.h"

namespace corvane::relay {

LocalRouter::LocalRouter(Options options) : options_(options) {}

LocalRouter::~LocalRouter() {
  std::vector<std::uint64_t> ids;
  for (auto& [id, p] : pending_) ids.push_back(id);
  for (auto id : ids) finish_with_error(id, kDeviceGone);
}

void LocalRouter::attach(const std::string& username, std::shared_ptr<DeviceLink> link) {
  Device& device = devices_[username];
  if (device.link) {
    // Requests already on the old session die with it; the new session has none of its state.
    fail_sent(username, device, kDeviceGone);
    auto old = std::move(device.link);
    device.link.reset();
    old->close();
  }
  device.link = std::move(link);
  device.unanswered.clear();
  pump(username, device);
}

void LocalRouter::detach(const std::string& username, const DeviceLink* link) {
  auto it = devices_.find(username);
  if (it == devices_.end() || it->second.link.get() != link) return;
  Device& device = it->second;
  fail_sent(username, device, kDeviceGone);
  std::deque<std::uint64_t> queued = std::move(device.queue);
  device.queue.clear();
  device.link.reset();
  devices_.erase(it);
  for (auto id : queued) finish_with_error(id, kDeviceGone);
}

bool LocalRouter::online(const std::string& username) const {
  auto it = devices_.find(username);
  return it != devices_.end() && it->second.link != nullptr;
}

bool LocalRouter::busy(const std::string& username, const DeviceLink* link) const {
  auto it = devices_.find(username);
  return it != devices_.end() && it->second.link.get() == link && !it->second.unanswered.empty();
}

void LocalRouter::submit(const std::string& username, const std::string& scope, Json request,
                         TimePoint now, ReplyFn reply) {
  Json client_id = request.contains("id") ? request["id"] : Json();
  auto it = devices_.find(username);
  if (it == devices_.end() || !it->second.link) {
    reply(dump_compact(error_reply(client_id, kDeviceOffline)));
    return;
  }
  Device& device = it->second;
  if (device.queue.size() >= options_.max_queued_per_device) {
    reply(dump_compact(error_reply(client_id, kDeviceBusy)));
    return;
  }
  std::uint64_t relay_id = next_id_++;
  request["id"] = relay_id;
  std::string frame = dump_compact(request);
  if (frame.size() > options_.max_frame_to_device) {
    reply(dump_compact(error_reply(client_id, kTooLarge)));
    return;
  }
  Pending p;
  p.username = username;
  p.scope = scope;
  p.client_key = dump_compact(client_id);
  p.client_id = std::move(client_id);
  p.deadline = now + options_.request_timeout;
  p.reply = std::move(reply);
  p.frame = std::move(frame);
  // A client that reuses an id in its session loses the cancel mapping of the older request
  // only; both requests are still answered.
  by_client_[{p.scope, p.client_key}] = relay_id;
  pending_.emplace(relay_id, std::move(p));
  device.queue.push_back(relay_id);
  pump(username, device);
}

void LocalRouter::pump(const std::string& username, Device& device) {
  (void)username;
  // The device serves one request at a time and reads nothing while a tool runs, so the relay
  // keeps the queue and hands over the next request when the previous one is answered.
  while (device.link && !device.in_flight && !device.queue.empty()) {
    std::uint64_t id = device.queue.front();
    device.queue.pop_front();
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    it->second.sent = true;
    device.in_flight = id;
    device.unanswered.insert(id);
    std::string frame = std::move(it->second.frame);
    it->second.frame.clear();
    device.link->send_text(std::move(frame));
  }
}

void LocalRouter::forward(const std::string& username, const std::string& scope, Json message) {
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
        finish_with_error(relay_id, kCancelled);
        return;
      }
      (*params)["requestId"] = relay_id;
    }
  }
  std::string frame = dump_compact(message);
  if (frame.size() > options_.max_frame_to_device) return;
  it->second.link->send_text(std::move(frame));
}

void LocalRouter::on_device_frame(const std::string& username, const DeviceLink* link,
                                  std::string_view frame) {
  auto it = devices_.find(username);
  if (it == devices_.end() || it->second.link.get() != link) return;
  auto parsed = parse_json_strict(frame);
  if (!parsed || !parsed->is_object()) return;
  Json& response = *parsed;
  auto id = response.find("id");
  if (id == response.end() || !id->is_number_unsigned()) return;
  std::uint64_t relay_id = id->get<std::uint64_t>();
  Device& device = it->second;
  if (device.unanswered.erase(relay_id) == 0) return;  // not ours, or answered twice
  if (device.in_flight == relay_id) device.in_flight.reset();
  auto pending = pending_.find(relay_id);
  if (pending != pending_.end()) {
    response["id"] = pending->second.client_id;
    finish(relay_id, dump_compact(response));
  }
  // `it` may be stale if a reply callback re-entered the router; look the device up again.
  auto again = devices_.find(username);
  if (again != devices_.end()) pump(username, again->second);
}

void LocalRouter::expire(TimePoint now) {
  std::vector<std::uint64_t> late;
  for (const auto& [id, p] : pending_) {
    if (p.deadline <= now) late.push_back(id);
  }
  for (auto id : late) {
    auto p = pending_.find(id);
    if (p == pending_.end()) continue;
    std::string username = p->second.username;
    auto device = devices_.find(username);
    if (device != devices_.end()) {
      std::erase(device->second.queue, id);
      // The device may still answer; that late answer is dropped. The next request goes out now
      // and waits in the device's own buffers until the slow tool is done.
      if (device->second.in_flight == id) device->second.in_flight.reset();
    }
    finish_with_error(id, kDeviceTimeout);
    auto again = devices_.find(username);
    if (again != devices_.end()) pump(username, again->second);
  }
}

void LocalRouter::fail_sent(const std::string& username, Device& device,
                            const RpcErrorKind& error) {
  (void)username;
  std::vector<std::uint64_t> ids(device.unanswered.begin(), device.unanswered.end());
  device.unanswered.clear();
  device.in_flight.reset();
  for (auto id : ids) {
    if (pending_.count(id) != 0) finish_with_error(id, error);
  }
}

void LocalRouter::finish_with_error(std::uint64_t relay_id, const RpcErrorKind& error) {
  auto it = pending_.find(relay_id);
  if (it == pending_.end()) return;
  finish(relay_id, dump_compact(error_reply(it->second.client_id, error)));
}

void LocalRouter::finish(std::uint64_t relay_id, std::string response) {
  auto it = pending_.find(relay_id);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  auto key = by_client_.find({p.scope, p.client_key});
  if (key != by_client_.end() && key->second == relay_id) by_client_.erase(key);
  if (p.reply) p.reply(std::move(response));
}

}  // namespace corvane::relay
