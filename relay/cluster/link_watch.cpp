#include "relay/cluster/link_watch.h"

#include "relay/ops/log.h"

namespace corvane::relay::cluster {

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
  auto tenths = (d.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " s";
}

}  // namespace

LinkWatch::LinkWatch(const NatsClient& client, Options options, std::function<void()> while_cut_off,
                     std::function<bool()> renew)
    : client_(client),
      options_(options),
      while_cut_off_(std::move(while_cut_off)),
      renew_(std::move(renew)) {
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

std::string LinkWatch::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void LinkWatch::run() {
  using SteadyClock = std::chrono::steady_clock;
  auto last_answer = SteadyClock::now();
  auto last_renewal = SteadyClock::time_point{};
  bool renewed = false;
  for (;;) {
    auto started = SteadyClock::now();
    // A reconnecting connection queues the probe and answers once it is back: a quick
    // reconnect to another server does not cut the node off.
    if (client_.connected() && client_.round_trip(options_.cut_off_after)) {
      last_answer = SteadyClock::now();
    }
    bool cut = SteadyClock::now() - last_answer >= options_.cut_off_after;
    bool closed = client_.closed();
    std::string why;
    if (cut) {
      // The server's own words when it refused the node (an authorization error), else what
      // the library saw; the password is in neither.
      std::string error = client_.last_error();
      if (closed) {
        why = "the NATS client gave up";
        if (!error.empty()) why += " after: " + error;
        why += renewed ? "; a new connection is made, the node starts over"
                       : "; a new connection is tried every " + seconds_text(options_.renew_every);
      } else if (!error.empty()) {
        why = error;
      } else {
        why = "no answer from the NATS servers for " + seconds_text(options_.cut_off_after);
      }
    }
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      changed = why != reason_;
      reason_ = why;
    }
    bool was_cut = cut_off_.exchange(cut);
    if (cut && changed) {
      log_line("cut off from NATS (" + why +
               "): closing device sessions, refusing new ones and MCP requests");
    } else if (!cut && was_cut) {
      log_line("NATS reachable again");
    }
    if (cut && while_cut_off_) while_cut_off_();
    if (closed && !renewed && renew_ && SteadyClock::now() - last_renewal >= options_.renew_every) {
      last_renewal = SteadyClock::now();
      renewed = renew_();
    }
    std::unique_lock lock(mutex_);
    if (wake_.wait_until(lock, started + options_.probe_every, [&] { return stopping_; })) return;
  }
}

}  // namespace corvane::relay::cluster
