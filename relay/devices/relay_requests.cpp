#include "relay/devices/relay_requests.h"

#include <vector>

#include "relay/devices/router.h"

namespace corvane::relay {

void RelayRequests::attach(const std::string& username, const std::shared_ptr<DeviceLink>& link) {
  std::lock_guard lock(mutex_);
  links_[username] = link;
}

void RelayRequests::detach(const std::string& username, const DeviceLink* link) {
  std::vector<Done> ended;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(username);
    if (it != links_.end() && it->second.lock().get() == link) links_.erase(it);
    for (auto p = pending_.begin(); p != pending_.end();) {
      if (p->second.username == username && p->second.link == link) {
        ended.push_back(std::move(p->second.done));
        p = pending_.erase(p);
      } else {
        ++p;
      }
    }
  }
  for (auto& done : ended) done(std::nullopt);
}

std::shared_ptr<DeviceLink> RelayRequests::link(const std::string& username) const {
  std::lock_guard lock(mutex_);
  auto it = links_.find(username);
  return it == links_.end() ? nullptr : it->second.lock();
}

bool RelayRequests::send(const std::string& username, std::string_view method, const Json& params,
                         TimePoint deadline, Done done) {
  std::shared_ptr<DeviceLink> target;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    auto it = links_.find(username);
    if (it == links_.end()) return false;
    target = it->second.lock();
    if (!target) return false;
    id = std::string(kRelayRequestIdPrefix) + std::to_string(next_id_++);
    pending_.emplace(id, Pending{username, target.get(), deadline, std::move(done)});
  }
  target->send_text(
      dump_compact(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
  return true;
}

bool RelayRequests::on_frame(const std::string& username, std::string_view frame) {
  if (frame.size() > kRelayAnswerLimit ||
      frame.find(kRelayRequestIdPrefix) == std::string_view::npos) {
    return false;
  }
  auto parsed = parse_json_strict(frame);
  if (!parsed || !parsed->is_object()) return false;
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_string()) return false;
  Done done;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id->get<std::string>());
    // Only the device asked may answer.
    if (it == pending_.end() || it->second.username != username) return false;
    done = std::move(it->second.done);
    pending_.erase(it);
  }
  auto result = parsed->find("result");
  if (result == parsed->end()) {
    done(std::nullopt);
  } else {
    done(*result);
  }
  return true;
}

void RelayRequests::expire(TimePoint now) {
  std::vector<Done> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto p = pending_.begin(); p != pending_.end();) {
      if (p->second.deadline <= now) {
        ended.push_back(std::move(p->second.done));
        p = pending_.erase(p);
      } else {
        ++p;
      }
    }
  }
  for (auto& done : ended) done(std::nullopt);
}

std::size_t RelayRequests::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace corvane::relay
