#include "relay/cluster/link_watch.h"

#include <iostream>

namespace corvane::relay::cluster {

LinkWatch::LinkWatch(const NatsClient& client, Options options, std::function<void()> while_cut_off)
    : client_(client), options_(options), while_cut_off_(std::move(while_cut_off)) {
  thread_ = std::thread([this] { run(); });
}

LinkWatch::~LinkWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LinkWatch::run() {
  using SteadyClock = std::chrono::steady_clock;
  auto last_answer = SteadyClock::now();
  for (;;) {
    auto started = SteadyClock::now();
    // A reconnecting connection queues the probe and answers once it is back: a quick
    // reconnect to another server does not cut the node off.
    if (client_.connected() && client_.round_trip(options_.cut_off_after)) {
      last_answer = SteadyClock::now();
    }
    bool cut = SteadyClock::now() - last_answer >= options_.cut_off_after;
    if (cut != cut_off_.exchange(cut)) {
      std::cerr << (cut ? "corvane-relay: cut off from NATS: closing device sessions, refusing "
                          "new ones and MCP requests\n"
                        : "corvane-relay: NATS reachable again\n");
    }
    if (cut && while_cut_off_) while_cut_off_();
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, started + options_.probe_every, [&] { return stopping_; })) return;
  }
}

}  // namespace corvane::relay::cluster
