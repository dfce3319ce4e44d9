#pragma once

#include <nats/nats.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "relay/clock.h"

namespace corvane::relay::cluster {

// Devices that are leaving a node which stops (it drains), as every node of the cluster hears
// of them: between its old node and its next one such a device is offline for a moment, and a
// request for it is then sent again rather than answered "device is offline" (see the MCP
// endpoint). A notice lasts kNoticeFor, longer than a device takes to sign in again.
//
// Notices are read from a synchronous subscription whenever moving() or poll() is called, so
// no libnats thread runs code of this class. Thread-safe. Destroyed before its connection.
class MovingDevices {
 public:
  static constexpr Duration kNoticeFor = std::chrono::seconds(10);

  static Result<std::unique_ptr<MovingDevices>> create(natsConnection* connection);
  ~MovingDevices();
  MovingDevices(const MovingDevices&) = delete;
  MovingDevices& operator=(const MovingDevices&) = delete;

  // Tells every node (this one included) that these devices are leaving now.
  void announce(const std::vector<std::string>& usernames);
  // Whether a notice for the device has come within kNoticeFor.
  bool moving(const std::string& username);
  // Reads the notices that have come and forgets the old ones (housekeeping, so that notices
  // never pile up at the server).
  void poll();

 private:
  MovingDevices(natsConnection* connection, natsSubscription* subscription);
  // mutex_ held.
  void read_notices(TimePoint now);

  natsConnection* connection_;
  natsSubscription* subscription_;
  std::mutex mutex_;
  std::unordered_map<std::string, TimePoint> until_;  // device key: the notice's end
};

}  // namespace corvane::relay::cluster
