#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"
#include "relay/clock.h"

namespace corvane::relay {

class DeviceLink;

// Requests of the relay's own to a device, beside the clients' requests that the router
// carries: sent on the device's session as JSON-RPC requests whose id is a string
// "corvane-relay-<n>" (the router's ids are numbers, so the two never meet), answered by the
// device with the same id. Only links whose device offered the request's capability are asked.
//
// Thread-safety: one mutex over the tables, never held while a callback runs or a frame is
// queued. done is called at most once, on the thread that delivers the answer, detaches the
// link or expires the request.
class RelayRequests {
 public:
  // The device's "result", or nullopt: an "error" answer, the session ended first, or the
  // deadline passed.
  using Done = std::function<void(std::optional<Json> result)>;

  // The device session of username, from its handshake until it ends.
  void attach(const std::string& username, const std::shared_ptr<DeviceLink>& link);
  // Ends what is pending on link (done with nullopt) when it is still the user's link.
  void detach(const std::string& username, const DeviceLink* link);

  // The user's current link; null when no session is attached.
  std::shared_ptr<DeviceLink> link(const std::string& username) const;

  // Sends method with params to the user's link; false (done not called) when there is none.
  bool send(const std::string& username, std::string_view method, const Json& params,
            TimePoint deadline, Done done);

  // A text frame of username's session that the router did not take: true when it answered
  // one of these requests (and done was called).
  bool on_frame(const std::string& username, std::string_view frame);

  // Ends the requests past their deadline.
  void expire(TimePoint now);

  std::size_t pending() const;

 private:
  struct Pending {
    std::string username;
    const DeviceLink* link;
    TimePoint deadline;
    Done done;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, std::weak_ptr<DeviceLink>> links_;
  std::unordered_map<std::string, Pending> pending_;
};

// The prefix of every relay request's id.
inline constexpr std::string_view kRelayRequestIdPrefix = "corvane-relay-";
// Frames longer than this answer no relay request (and are not parsed for one).
inline constexpr std::size_t kRelayAnswerLimit = std::size_t{64} * 1024;

}  // namespace corvane::relay
