#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/capabilities.h"
#include "common/json.h"
#include "relay/clock.h"
#include "relay/http/body_stream.h"
#include "relay/mcp/json_scan.h"
#include "relay/mcp/rpc_errors.h"

namespace corvane::relay {

// The sending side of one device session. Calls never block and may come from any thread: the
// link queues the frame and writes it from its own strand.
class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  virtual void send_text(std::string frame) = 0;
  virtual void close() = 0;
  // Ends the session because this relay is about to stop: the device is told so (WebSocket
  // close code 1012) and reconnects, through a load balancer to another node.
  virtual void close_for_restart() { close(); }
  // A request sent on this link passed its deadline: the session may now be idle, and a silent
  // idle device is dead.
  virtual void request_expired() {}
  // What the device offered in its upgrade request (empty for a device that sent no such
  // header); fixed for the link's life.
  virtual const Capabilities& capabilities() const {
    static const Capabilities none;
    return none;
  }
  // How many requests may be out on this link at once: 1 unless both the device and the relay
  // offered "concurrent" (then the smaller of the two numbers); fixed for the link's life.
  virtual std::size_t max_in_flight() const { return 1; }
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
  // True while a request sent on link has neither been answered nor passed its deadline (the
  // device is busy and may be silent).
  virtual bool busy(const std::string& username, const DeviceLink* link) const = 0;
};

// How a request routed to a device ended.
// malformed: the device sent an answer the relay cannot read. moved: the device is leaving this
// relay, which stops (see DeviceRouter::move_devices); the request never reached it and may be
// sent again once the device is back, at another node. New values go last: nodes of a cluster
// send these as numbers.
enum class ReplyOutcome {
  answered,
  offline,
  gone,
  timed_out,
  busy,
  too_large,
  cancelled,
  malformed,
  moved
};

struct RouterReply {
  ReplyOutcome outcome;
  std::string text;            // the complete response for the AI client
  std::optional<Span> result;  // answered: where the device's result is in text
  // answered: when the answer was read on this node (the device's frame, or in a cluster the
  // last bytes from the owning node), where the relay's out leg starts; zero otherwise.
  TimePoint device_answered{};
  // answered: the rest of the response while it still arrives, text being its start (result is
  // then unknown); null when text is whole.
  std::shared_ptr<BodyStream::Reader> rest{};
};

// Called exactly once per submitted request, never while the router holds its lock.
using ReplyFn = std::function<void(RouterReply)>;

// A client's request as the router takes it.
struct ClientRequest {
  Json message;         // has "method" and "id"; the router replaces the id with its own
  std::string id_text;  // the client's id exactly as written, for the answer
  // How long the device has to answer; zero: the router's own request time-out.
  Duration timeout{};
  // The client reads the device's answer byte for byte, so a large one may be passed on while
  // it still arrives (see take_streamed).
  bool streamable = false;
};

// A request that a device session answers itself, with its answer as it arrives.
struct StreamedRequest {
  std::string id_text;  // the client's id as written, to put in place of the relay's
  ReplyFn reply;
};

// Carries AI-client messages to devices and answers back. A deployment on several machines
// would implement this over a message broker's request/reply (one subject per device).
class RequestRouter {
 public:
  virtual ~RequestRouter() = default;
  // scope names the client's MCP session, within which client ids are unique. reply may be
  // called before submit returns (device offline).
  virtual void submit(const std::string& username, const std::string& scope, ClientRequest request,
                      TimePoint now, ReplyFn reply) = 0;
  // A notification or a response from the client: sent on without an answer.
  virtual void forward(const std::string& username, const std::string& scope, Json message) = 0;
  // An answer that the device sent on link; frame is its whole text, answer what
  // scan_device_answer found in it. The frame's bytes become the client's response.
  virtual void on_device_answer(const std::string& username, const DeviceLink* link,
                                std::string frame, const DeviceAnswer& answer) = 0;
  // The answer to relay_id that the device is sending on link is large and still arriving. When
  // the request is streamable and unanswered there, the router lets go of it as answered and
  // hands it over: the session calls its reply (once, with the start of the answer and the rest
  // to come). nullopt: the session reads the whole frame and hands it to on_device_answer.
  virtual std::optional<StreamedRequest> take_streamed(const std::string& username,
                                                       const DeviceLink* link,
                                                       std::uint64_t relay_id) {
    (void)username, (void)link, (void)relay_id;
    return std::nullopt;
  }
  // A frame from the device on link that cannot be the answer it owes (why names the fault, as
  // device_frame_fault does; id is the relay id the frame seems to name, see
  // leading_answer_id): the request id names, or else the only one at the device, is answered
  // with that error now, not after its time-out. Nothing happens when id names a request
  // already answered or given up on (the frame is its late answer), or when several are at
  // the device and id names none of them.
  virtual void on_malformed_answer(const std::string& username, const DeviceLink* link,
                                   std::string_view why, std::optional<std::uint64_t> id) = 0;
  // Answers every request whose deadline has passed.
  virtual void expire(TimePoint now) = 0;
};

// The router a server owns: both interfaces, and what the server asks of all its devices.
// Thread-safe, like both interfaces.
class DeviceRouter : public DeviceLinks, public RequestRouter {
 public:
  // Requests submitted and not yet answered.
  virtual std::size_t pending_count() const = 0;
  // Device sessions attached here.
  virtual std::size_t online_count() const = 0;
  // Closes the device's session, if it has one here (its registration was revoked).
  virtual void close_device(const std::string& username) = 0;
  // Closes every device session held here; their devices reconnect, possibly elsewhere.
  virtual void close_all() = 0;
  // This relay stops: every device held here takes no new request (answered "device is
  // offline", outcome moved), and its session is closed for a restart (see
  // DeviceLink::close_for_restart) once the requests it has are answered, or at once when now
  // is set. online_count() reaches 0 once every session has ended. Returns the user names of
  // the devices that began to leave with this call.
  virtual std::vector<std::string> move_devices(bool now) = 0;
  // Answers on their way to other nodes of a cluster, or requests to them.
  virtual std::size_t transfers() const { return 0; }
};

// Both interfaces in process memory. Thread-safe: one mutex over the tables, never held while a
// reply runs (replies found during a call run after it has let go).
class LocalRouter final : public DeviceRouter {
 public:
  struct Options {
    Duration request_timeout = std::chrono::seconds(280);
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

  void submit(const std::string& username, const std::string& scope, ClientRequest request,
              TimePoint now, ReplyFn reply) override;
  void forward(const std::string& username, const std::string& scope, Json message) override;
  void on_device_answer(const std::string& username, const DeviceLink* link, std::string frame,
                        const DeviceAnswer& answer) override;
  std::optional<StreamedRequest> take_streamed(const std::string& username, const DeviceLink* link,
                                               std::uint64_t relay_id) override;
  void on_malformed_answer(const std::string& username, const DeviceLink* link,
                           std::string_view why, std::optional<std::uint64_t> id) override;
  void expire(TimePoint now) override;

  std::size_t pending_count() const override;
  std::size_t online_count() const override;
  void close_device(const std::string& username) override;
  void close_all() override;
  std::vector<std::string> move_devices(bool now) override;

 private:
  struct Pending {
    std::string username;
    std::string scope;
    std::string client_key;  // compact text of the client's id, for cancellation
    std::string id_text;     // the client's id as written
    TimePoint deadline;
    ReplyFn reply;
    std::string frame;  // the request with the relay id, until it is sent
    bool sent = false;
    bool streamable = false;
  };
  struct Device {
    std::shared_ptr<DeviceLink> link;
    std::deque<std::uint64_t> queue;  // waiting to be sent, in arrival order
    // Sent on link, unanswered, not expired: at most link->max_in_flight() of them.
    std::unordered_set<std::uint64_t> unanswered;
    // The latest ids sent and then answered, expired or cancelled (at least 16, and twice as
    // many as the link takes at once): an answer to one of them is late or repeated, not a
    // wrong id.
    std::deque<std::uint64_t> settled;
    // The relay stops: new requests are refused (moved) while what it was given finishes.
    bool leaving = false;
    bool told = false;  // its session was closed for a restart
  };
  using Finished = std::vector<std::pair<ReplyFn, RouterReply>>;

  void pump(Device& device);
  // A leaving device whose requests are all answered: its session is closed for a restart.
  void tell_if_idle(Device& device);
  // Removes the entry and queues its reply with an error.
  void finish_with_error(std::uint64_t relay_id, ReplyOutcome outcome, const RpcErrorKind& error);
  void finish(std::uint64_t relay_id, RouterReply reply);
  // Removes the entry (and its cancel mapping) and returns it; it must exist.
  Pending release(std::unordered_map<std::uint64_t, Pending>::iterator it);
  void fail_sent(Device& device, ReplyOutcome outcome, const RpcErrorKind& error);
  static void settle(Device& device, std::uint64_t relay_id);
  static bool was_settled(const Device& device, std::uint64_t relay_id);
  // Answers the request at the device with the malformed-answer error naming why (see
  // on_malformed_answer).
  void fail_unanswered(Device& device, std::string_view why, std::optional<std::uint64_t> id);
  // Lets go of lock and runs the replies queued meanwhile.
  void deliver(std::unique_lock<std::mutex>& lock);

  Options options_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  bool moving_ = false;  // move_devices was called
  std::unordered_map<std::string, Device> devices_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> by_client_;  // (scope, key)
  Finished finished_;
};

// LocalRouter split by user name into independent shards, so that io threads serving different
// devices rarely wait for the same lock. Thread-safe.
class ShardedRouter final : public DeviceRouter {
 public:
  ShardedRouter(LocalRouter::Options options, std::size_t shards);

  void attach(const std::string& username, std::shared_ptr<DeviceLink> link) override {
    shard(username).attach(username, std::move(link));
  }
  void detach(const std::string& username, const DeviceLink* link) override {
    shard(username).detach(username, link);
  }
  bool online(const std::string& username) const override {
    return shard(username).online(username);
  }
  bool busy(const std::string& username, const DeviceLink* link) const override {
    return shard(username).busy(username, link);
  }
  void submit(const std::string& username, const std::string& scope, ClientRequest request,
              TimePoint now, ReplyFn reply) override {
    shard(username).submit(username, scope, std::move(request), now, std::move(reply));
  }
  void forward(const std::string& username, const std::string& scope, Json message) override {
    shard(username).forward(username, scope, std::move(message));
  }
  void on_device_answer(const std::string& username, const DeviceLink* link, std::string frame,
                        const DeviceAnswer& answer) override {
    shard(username).on_device_answer(username, link, std::move(frame), answer);
  }
  std::optional<StreamedRequest> take_streamed(const std::string& username, const DeviceLink* link,
                                               std::uint64_t relay_id) override {
    return shard(username).take_streamed(username, link, relay_id);
  }
  void on_malformed_answer(const std::string& username, const DeviceLink* link,
                           std::string_view why, std::optional<std::uint64_t> id) override {
    shard(username).on_malformed_answer(username, link, why, id);
  }
  void expire(TimePoint now) override {
    for (auto& s : shards_) s->expire(now);
  }

  std::size_t pending_count() const override;
  std::size_t online_count() const override;
  void close_device(const std::string& username) override {
    shard(username).close_device(username);
  }
  void close_all() override {
    for (auto& s : shards_) s->close_all();
  }
  std::vector<std::string> move_devices(bool now) override {
    std::vector<std::string> names;
    for (auto& s : shards_) {
      auto more = s->move_devices(now);
      names.insert(names.end(), more.begin(), more.end());
    }
    return names;
  }

 private:
  LocalRouter& shard(const std::string& username) const {
    return *shards_[std::hash<std::string>{}(username) % shards_.size()];
  }
  std::vector<std::unique_ptr<LocalRouter>> shards_;
};

}  // namespace corvane::relay
