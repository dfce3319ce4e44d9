#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "relay/cluster/nats_client.h"
#include "relay/cluster/subjects.h"
#include "relay/devices/router.h"

namespace corvane::relay::cluster {

// The router of a relay node in a cluster: any node takes any client's request, and the node
// that holds the device's WebSocket (its owner) serves it.
//
// A request is a NATS message to the node that holds the device now, on a subject of that
// node's. Which node that is, every node reads from a mirror of the devices' ownership records
// (a watch of the registrations bucket; a device not in the mirror yet is read from the
// bucket): a node that opens a device session writes the record, and the record's revision is
// the ownership's epoch, so the newest session wins on every node alike and an older one
// closes. A node that no longer holds the device answers "moved" without serving it (for a node
// that is gone the servers answer "no responders"), and the request is sent once more to the
// node that the bucket names now. So a node cut off from NATS,
// whose subscriptions the servers keep until their ping time-out, never gets a request once its
// devices have opened sessions elsewhere.
//
// The owner acknowledges at once with its node id and
// queues the request in its own LocalRouter (per-device order and the queue limit hold for
// the whole cluster), then sends the answer to the requesting node's inbox; the requesting
// node hands over the very bytes LocalRouter produced. Texts longer than one NATS message go
// in chunks, and the receiver grants more as it takes them, so a transfer holds a bounded
// window in flight. Nodes send heartbeats; a request whose owner has fallen silent is answered
// "disconnected before answering" and never sent again, so a tool never runs twice. Client
// deadlines are kept by the node that holds the client.
//
// Threads: libnats's delivery threads run the message handlers, which never wait for the
// network beyond queueing a small message; one worker thread of the router's own sends the
// chunks of long texts, one keeps heartbeats, one writes ownership records and reads those
// the mirror lacks (key-value round trips), and one applies the watch of the records. Replies run
// through Options::run_reply, never under the router's lock. Every member is safe from any thread.
//
// The router must be destroyed before its connection, and after every thread that may still
// call it (io threads) has stopped.
class NatsRouter final : public DeviceRouter {
 public:
  struct Options {
    LocalRouter::Options local;
    std::size_t local_shards = 64;
    // How often this node says it is alive; a node silent for two and a half of these is dead
    // to the others (it missed two). A request that waits on a dead node is answered; one
    // that the owner has not acknowledged within twice that is answered too.
    std::chrono::milliseconds heartbeat_interval{500};
    // How often the requesting node asks the owner whether a request is still being served: a
    // message lost while a connection reconnected would otherwise leave it waiting until its
    // deadline.
    std::chrono::milliseconds probe_interval{5000};
    // Bytes of text per NATS message; 0 takes what the connection's max_payload allows.
    std::size_t max_chunk = 0;
    // Chunks a receiver lets a sender have in flight.
    std::size_t window_chunks = 4;
    // Subscriptions that share this node's inbox (answers spread over delivery threads).
    std::size_t inbox_shards = 4;
    // Time for heartbeats and the deadlines of requests that arrive from other nodes.
    std::function<TimePoint()> clock = [] { return Clock::now(); };
    // Runs a reply, off the libnats thread that found it (for the server: a post onto its io
    // context). Empty: replies run on the thread that found them.
    std::function<void(std::function<void()>)> run_reply;
    // Empty: a new random id.
    std::string node_id;
    // Where the devices' ownership records are kept (keys o.<device key>).
    KvBucketConfig owners{kRegistrationsBucket, 3, std::chrono::seconds(0), 64 * 1024};
  };

  // Subscribes the node's heartbeats, device and inbox subjects on client's connection and
  // returns once the ownership records are mirrored.
  static Result<std::unique_ptr<NatsRouter>> create(const NatsClient& client, Options options);
  ~NatsRouter() override;
  NatsRouter(const NatsRouter&) = delete;
  NatsRouter& operator=(const NatsRouter&) = delete;

  void attach(const std::string& username, std::shared_ptr<DeviceLink> link) override;
  void detach(const std::string& username, const DeviceLink* link) override;
  // Whether this node holds the device's session.
  bool online(const std::string& username) const override;
  bool busy(const std::string& username, const DeviceLink* link) const override;

  void submit(const std::string& username, const std::string& scope, ClientRequest request,
              TimePoint now, ReplyFn reply) override;
  void forward(const std::string& username, const std::string& scope, Json message) override;
  void on_device_answer(const std::string& username, const DeviceLink* link, std::string frame,
                        const DeviceAnswer& answer) override;
  void on_malformed_answer(const std::string& username, const DeviceLink* link,
                           std::string_view why, std::optional<std::uint64_t> id) override;
  void expire(TimePoint now) override;

  // Requests of this node's clients that have not been answered yet.
  std::size_t pending_count() const override;
  // Device sessions this node holds.
  std::size_t online_count() const override;
  void close_device(const std::string& username) override;
  void close_all() override;
  std::vector<std::string> move_devices(bool now) override;

  // Texts on their way in chunks, either way.
  std::size_t transfers() const override;

  const std::string& node_id() const { return node_id_; }
  // Returns once the ownership records and subscription changes asked for so far are in force
  // at the NATS server, or after timeout.
  bool settle(std::chrono::milliseconds timeout);
  // Fault drills: a node whose heartbeats are paused looks dead to the others.
  void pause_heartbeats(bool paused) { heartbeats_paused_ = paused; }

 private:
  struct DeviceSub;
  struct Outgoing;
  struct Upload;
  struct Incoming;
  struct Owned {
    std::string key;
    std::uint64_t epoch = 0;  // of this node's record; 0 while the newest attach claims
    bool retired = false;     // a newer session exists elsewhere
  };
  // An ownership record as the mirror holds it.
  struct Owner {
    std::string node;
    std::uint64_t epoch = 0;
  };
  using Replies = std::vector<std::pair<ReplyFn, RouterReply>>;

  NatsRouter(natsConnection* connection, Options options);
  Status start(const NatsClient& client);

  // libnats handlers.
  static void on_device_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void on_node_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  static void on_subscription_done(void* closure);
  // A subscription whose completion frees closure, or null (closure then freed or left to
  // libnats's last handler call).
  natsSubscription* subscribe_with(const char* subject, const char* queue, natsMsgHandler handler,
                                   DeviceSub* closure);

  void device_message(natsMsg* msg);
  void heartbeat_message(std::string_view subject);
  void inbox_message(std::string_view subject, natsMsg* msg);
  void take_ack(std::uint64_t id, std::string_view owner_node, std::string_view owner_inbox);
  // The sender of a transfer or its receiver has given it up.
  void stop_transfer(std::uint64_t id);
  void answer_probe(std::uint64_t id, const char* asker);

  // Requester side.
  struct AnswerHead {
    ReplyOutcome outcome;
    std::size_t total;
    std::optional<Span> result;
  };
  static std::optional<AnswerHead> answer_head(std::string_view head);
  // The first bytes of an answer (with its head) or the next ones. These return false when
  // nothing here wants the bytes any more.
  bool take_answer(std::uint64_t id, const AnswerHead* head, std::size_t offset,
                   std::string_view data);
  // Owner side.
  void take_request(const std::string& username, std::string_view head, std::string_view data,
                    const char* reply_to);
  bool take_request_chunk(std::uint64_t id, std::size_t offset, std::string_view data);
  void run_request(const std::string& username, const std::string& requester,
                   const std::string& reply_to, std::uint64_t id, std::string_view bytes,
                   std::size_t scope_len, std::size_t id_len, std::int64_t remaining_ms);
  void send_answer(const std::string& requester, const std::string& reply_to, std::uint64_t id,
                   RouterReply reply);
  // Either side, as a sender of chunks.
  void take_credit(std::uint64_t id, std::size_t offset);
  // Either side, as a receiver: an answer's first bytes or a chunk of either; sender is
  // told "stop" when nothing here wants them.
  void take_bytes(std::uint64_t id, std::string_view head,
                  const std::vector<std::string_view>& fields, std::string_view data,
                  const char* sender);

  // Worker and heartbeat threads.
  void post(std::function<void()> task);
  void worker_loop();
  void beat_loop();
  void watch_peers();
  void pump(std::uint64_t id);
  static void unsubscribe(natsSubscription* sub);

  // Ownership. On the claims thread: writes this node's record for a device it holds.
  void claim(const std::string& username);
  void kv_post(std::function<void()> task);
  void kv_loop();
  void owner_watch_loop();
  // mutex_ held: a record seen in the watch or read from the bucket; the user name of a
  // session here that a newer one elsewhere replaces, or empty.
  std::string apply_owner(const std::string& key, Owner owner);
  // Calls send with the node that holds the device of key (null: none), at once from the
  // mirror, or else on the claims thread once read from the bucket, as are the messages to
  // the device queued there before it (so that they leave in order). fresh: read from the
  // bucket whatever the mirror says (the node it names said "moved").
  using OwnerFn = std::function<void(const std::string* node)>;
  void with_owner(const std::string& key, bool fresh, OwnerFn send);
  void send_to(std::uint64_t id, const std::string* node);
  void moved(std::uint64_t id);
  // The user name of a device held here by its key, or empty.
  std::string held(std::string_view key) const;

  // Queues a message on the connection (libnats writes it from its own thread).
  bool publish(const std::string& subject, std::string_view data, const char* reply = nullptr);
  // mutex_ held: removes the request and queues its client's answer.
  void finish(Replies& replies, std::uint64_t id, ReplyOutcome outcome, const RpcErrorKind& error);
  void deliver(Replies& replies);
  // finish and deliver, mutex_ not held.
  void finish_now(std::uint64_t id, ReplyOutcome outcome, const RpcErrorKind& error);
  std::string inbox_for(std::uint64_t id) const;
  // The most bytes of one message, its line included.
  std::size_t chunk_size() const;
  // mutex_ held.
  bool node_alive(const std::string& node, TimePoint now) const;
  void heard(const std::string& node, TimePoint now);

  natsConnection* connection_;
  Options options_;
  std::string node_id_;
  std::string inbox_;  // this node's inbox subtree
  Duration dead_after_;
  std::size_t max_payload_ = 0;
  std::atomic<bool> heartbeats_paused_{false};
  std::atomic<std::uint64_t> next_id_{1};

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Outgoing> outgoing_;
  std::unordered_map<std::uint64_t, Upload> uploads_;
  std::unordered_map<std::uint64_t, Incoming> incoming_;
  std::unordered_set<std::uint64_t> serving_;     // with the local router, not answered yet
  std::unordered_map<std::string, Owned> owned_;  // by user name
  std::unordered_map<std::string, std::string> owned_by_key_;  // device key -> user name
  std::unordered_map<std::string, Owner> owners_;              // device key -> record
  // Devices with requests waiting on the claims thread for their owner: later ones wait too,
  // so that one device's requests leave in order.
  std::unordered_map<std::string, std::size_t> resolving_;
  bool owners_loaded_ = false;
  std::condition_variable owners_changed_;
  std::unordered_map<std::string, TimePoint> last_heard_;  // node id -> last heartbeat
  std::vector<natsSubscription*> node_subscriptions_;
  natsSubscription* heartbeats_ = nullptr;  // read by the heartbeat thread

  // Subscriptions still able to call a handler; the destructor waits for none.
  std::mutex subs_mutex_;
  std::condition_variable subs_done_;
  std::size_t live_subscriptions_ = 0;

  std::mutex work_mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread worker_;
  std::thread beat_;

  std::unique_ptr<KvBucket> owner_bucket_;
  std::unique_ptr<KvWatch> owner_watch_;
  std::mutex kv_mutex_;
  std::condition_variable kv_ready_;
  std::deque<std::function<void()>> kv_work_;
  bool kv_stopping_ = false;
  std::thread claims_;
  std::thread owner_watcher_;

  // Declared last, destroyed first: its destructor answers the requests it still holds, and
  // those answers go out through the members above.
  std::unique_ptr<ShardedRouter> local_;
};

}  // namespace corvane::relay::cluster
