#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "relay/cluster/nats_client.h"

namespace corvane::relay::cluster {

// Decides whether this node can reach the cluster. Every probe_every its own thread makes a
// round trip to the NATS server (at most cut_off_after long); once none has succeeded for
// cut_off_after the node is cut off, and it is back with the next one that succeeds.
// while_cut_off runs on that thread after every probe while the node is cut off (closing what
// must not stay open); it must not call back into the watch.
//
// A connection the client library has given up on (closed()) never comes back by itself:
// renew then runs on the same thread every renew_every until it returns true (it made a new
// connection and handed it on), and is not called again.
class LinkWatch {
 public:
  struct Options {
    std::chrono::milliseconds probe_every{500};
    std::chrono::milliseconds cut_off_after{2000};
    std::chrono::milliseconds renew_every{2000};
  };
  LinkWatch(const NatsClient& client, Options options, std::function<void()> while_cut_off,
            std::function<bool()> renew = {});
  // Stops and joins the thread.
  ~LinkWatch();
  LinkWatch(const LinkWatch&) = delete;
  LinkWatch& operator=(const LinkWatch&) = delete;

  // Read from any thread.
  const std::atomic<bool>& cut_off() const { return cut_off_; }
  // Why the node is cut off ("" while it is not), for /healthz and the log.
  std::string reason() const;

 private:
  void run();

  const NatsClient& client_;
  Options options_;
  std::function<void()> while_cut_off_;
  std::function<bool()> renew_;
  std::atomic<bool> cut_off_{false};
  mutable std::mutex mutex_;
  std::string reason_;  // mutex_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::relay::cluster
