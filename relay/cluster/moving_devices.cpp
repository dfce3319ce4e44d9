#include "relay/cluster/moving_devices.h"

#include <string_view>
#include <utility>

#include "relay/cluster/subjects.h"

namespace corvane::relay::cluster {

namespace {

// At most this many notices wait at the subscription between two polls; more are dropped by
// libnats (a slow consumer), which only shortens what a node knows.
constexpr int kPendingNotices = 4096;

}  // namespace

Result<std::unique_ptr<MovingDevices>> MovingDevices::create(natsConnection* connection) {
  natsSubscription* subscription = nullptr;
  natsStatus s = natsConnection_SubscribeSync(&subscription, connection, kMovingSubject);
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(subscription, kPendingNotices, 1 << 20);
  if (s != NATS_OK) {
    if (subscription != nullptr) natsSubscription_Destroy(subscription);
    return make_error(std::string("NATS: subscribe to ") + kMovingSubject + ": " +
                      natsStatus_GetText(s));
  }
  // The server has the subscription before the node relies on it: a notice published right
  // after start would otherwise pass this node by. Not reaching the server now is no error:
  // the subscription is sent when the connection is back.
  natsConnection_FlushTimeout(connection, 1000);
  return std::unique_ptr<MovingDevices>(new MovingDevices(connection, subscription));
}

MovingDevices::MovingDevices(natsConnection* connection, natsSubscription* subscription)
    : connection_(connection), subscription_(subscription) {}

MovingDevices::~MovingDevices() {
  natsSubscription_Unsubscribe(subscription_);
  natsSubscription_Destroy(subscription_);
}

void MovingDevices::announce(const std::vector<std::string>& usernames) {
  // One device key per line; a notice is small, whatever the number of devices.
  std::string keys;
  for (const auto& name : usernames) keys += device_key(name) + "\n";
  if (keys.empty()) return;
  natsConnection_Publish(connection_, kMovingSubject, keys.data(), static_cast<int>(keys.size()));
  natsConnection_FlushTimeout(connection_, 1000);
}

bool MovingDevices::moving(const std::string& username) {
  std::lock_guard lock(mutex_);
  TimePoint now = Clock::now();
  read_notices(now);
  auto it = until_.find(device_key(username));
  return it != until_.end() && it->second > now;
}

void MovingDevices::poll() {
  std::lock_guard lock(mutex_);
  TimePoint now = Clock::now();
  read_notices(now);
  std::erase_if(until_, [now](const auto& entry) { return entry.second <= now; });
}

void MovingDevices::read_notices(TimePoint now) {
  natsMsg* msg = nullptr;
  while (natsSubscription_NextMsg(&msg, subscription_, 0) == NATS_OK) {
    std::string_view keys(natsMsg_GetData(msg),
                          static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    while (!keys.empty()) {
      std::size_t end = keys.find('\n');
      std::string_view key = keys.substr(0, end);
      if (!key.empty()) until_[std::string(key)] = now + kNoticeFor;
      keys.remove_prefix(end == std::string_view::npos ? keys.size() : end + 1);
    }
    natsMsg_Destroy(msg);
  }
}

}  // namespace corvane::relay::cluster
