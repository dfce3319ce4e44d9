#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.h"
#include "relay/clock.h"
#include "relay/rpc_errors.h"

namespace corvane::relay {

// The sending side of one device session. Calls never block: the link queues the frame and
// writes it from its own task.
class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  virtual void send_text(std::string frame) = 0;
  virtual void close() = 0;
};

// Which device sessions are open. One session per device: attaching a new link replaces and
// closes the previous one.
class DeviceLinks {
 public:
  virtual ~DeviceLinks() = default;
  virtual void attach(const std::string& username, std::shared_ptr<DeviceLink> link) = 0;
  // Ends the session of link if it is still the device's current one.
  virtual void detach(const std::string& username, const DeviceLink* link) = 0;
  virtual bool online(const std::string& username) const = 0;
  // True while a request sent on link has not been answered (the device is busy).
  virtual bool busy(const std::string& username, const DeviceLink* link) const = 0;
};

// Called exactly once with the complete response text for the AI client. It may be called while
// the router is inside one of its own members: it must only hand the text on (post it), never
// call the router back.
using ReplyFn = std::function<void(std::string response)>;

// Carries AI-client messages to devices and answers back. A deployment on several machines
// would implement this over a message broker's request/reply (one subject per device).
class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  // request has a "method" and an "id"; scope names the client's MCP session, within which
  // client ids are unique. reply may be called before submit returns (device offline).
  virtual void submit(const std::string& username, const std::string& scope, Json request,
                      TimePoint now, ReplyFn reply) = 0;
  // A notification or a response from the client: sent on without an answer.
  virtual void forward(const std::string& username, const std::string& scope, Json message) = 0;
  // A text frame that the device sent on link.
  virtual void on_device_frame(const std::string& username, const DeviceLink* link,
                               std::string_view frame) = 0;
  // Answers every request whose deadline has passed.
  virtual void expire(TimePoint now) = 0;
};

// Both interfaces in process memory. Not thread-safe: one thread (the relay's io_context) owns it.
class LocalRouter final : public DeviceLinks, public RequestRouter {
 public:
  struct Options {
    Duration request_timeout = std::chrono::seconds(300);
    std::size_t max_queued_per_device = 256;
    // The device reads frames of at most 16 MiB (Beast's default) and drops its session on a
    // larger one; the relay's id can make a request slightly longer than the body it came in.
    std::size_t max_frame_to_device = 16u << 20;
  };
  explicit LocalRouter(Options options);
  ~LocalRouter() override;

  void attach(const std::string& username, std::shared_ptr<DeviceLink> link) override;
  void detach(const std::string& username, const DeviceLink* link) override;
  bool online(const std::string& username) const override;
  bool busy(const std::string& username, const DeviceLink* link) const override;

  void submit(const std::string& username, const std::string& scope, Json request, TimePoint now,
              ReplyFn reply) override;
  void forward(const std::string& username, const std::string& scope, Json message) override;
  void on_device_frame(const std::string& username, const DeviceLink* link,
                       std::string_view frame) override;
  void expire(TimePoint now) override;

  std::size_t pending_count() const { return pending_.size(); }

 private:
  struct Pending {
    std::string username;
    std::string scope;
    std::string client_key;  // compact text of the client's id
    Json client_id;
    TimePoint deadline;
    ReplyFn reply;
    std::string frame;  // the request with the relay id, until it is sent
    bool sent = false;
  };
  struct Device {
    std::shared_ptr<DeviceLink> link;
    std::deque<std::uint64_t> queue;               // waiting to be sent, in arrival order
    std::optional<std::uint64_t> in_flight;        // sent, not yet answered or given up
    std::unordered_set<std::uint64_t> unanswered;  // sent on link, no response seen yet
  };

  void pump(const std::string& username, Device& device);
  // Removes the entry and calls its reply with an error (or the given response).
  void finish_with_error(std::uint64_t relay_id, const RpcErrorKind& error);
  void finish(std::uint64_t relay_id, std::string response);
  void fail_sent(const std::string& username, Device& device, const RpcErrorKind& error);

  Options options_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, Device> devices_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> by_client_;  // (scope, key)
};

}  // namespace corvane::relay
