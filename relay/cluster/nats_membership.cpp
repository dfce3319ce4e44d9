#include "relay/cluster/nats_router.h"

#include <algorithm>

#include "relay/cluster/nats_router_internal.h"
#include "relay/cluster/subjects.h"
#include "relay/mcp/mcp_messages.h"

namespace corvane::relay::cluster {

// Who is alive: this node's heartbeats, the other nodes' heartbeats, the requests and
// transfers given up when their peer falls silent, and the probes of requests in progress.

void NatsRouter::beat_loop() {
  auto next_beat = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(work_mutex_);
      if (stopping_) return;
    }
    if (Clock::now() >= next_beat) {
      if (!heartbeats_paused_) publish(heartbeat_subject(node_id_), "");
      watch_peers();
      next_beat += options_.heartbeat_interval;
      next_beat = std::max(next_beat, Clock::now());
      continue;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_beat - Clock::now());
    natsMsg* msg = nullptr;
    natsStatus s =
        natsSubscription_NextMsg(&msg, heartbeats_, std::max<std::int64_t>(wait.count(), 1));
    if (s == NATS_OK) {
      heartbeat_message(natsMsg_GetSubject(msg));
      natsMsg_Destroy(msg);
    } else if (s != NATS_TIMEOUT) {
      // Unsubscribed (stopping) or the connection closed: keep time without it.
      std::unique_lock lock(work_mutex_);
      work_ready_.wait_until(lock, next_beat, [this] { return stopping_; });
    }
  }
}

bool NatsRouter::node_alive(const std::string& node, TimePoint now) const {
  auto it = last_heard_.find(node);
  return it != last_heard_.end() && now - it->second <= dead_after_;
}

void NatsRouter::heard(const std::string& node, TimePoint now) {
  TimePoint& last = last_heard_[node];
  last = std::max(last, now);
}

void NatsRouter::watch_peers() {
  TimePoint now = options_.clock();
  Replies replies;
  std::vector<std::pair<std::string, std::uint64_t>> probes;  // owner's inbox, request
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> dead;
    for (auto& [id, o] : outgoing_) {
      if (!o.sent_at) continue;
      if (!o.owner.empty() && now - o.probed_at >= options_.probe_interval) {
        o.probed_at = now;
        probes.emplace_back(o.owner_inbox, id);
      }
      // Unacknowledged for this long: the node that took it died before it could answer.
      bool gone = o.owner.empty() ? now - *o.sent_at > 2 * dead_after_ : !node_alive(o.owner, now);
      if (gone) dead.push_back(id);
    }
    // Never sent again: the owner may have handed it to the device already.
    for (auto id : dead) finish(replies, id, ReplyOutcome::gone, kDeviceGone);
    std::erase_if(uploads_, [&](const auto& entry) {
      return !entry.second.peer.empty() && !node_alive(entry.second.peer, now);
    });
    std::erase_if(incoming_, [&](const auto& entry) {
      return entry.second.deadline <= now || !node_alive(entry.second.requester, now);
    });
    std::erase_if(last_heard_,
                  [&](const auto& entry) { return now - entry.second > 100 * dead_after_; });
  }
  for (const auto& [inbox, id] : probes) publish(inbox, "probe\n", inbox_for(id).c_str());
  deliver(replies);
}

void NatsRouter::heartbeat_message(std::string_view subject) {
  // corvane.node.<id>.hb
  subject.remove_prefix(std::string_view("corvane.node.").size());
  auto dot = subject.find('.');
  if (dot == std::string_view::npos) return;
  std::lock_guard lock(mutex_);
  heard(std::string(subject.substr(0, dot)), options_.clock());
}

// The requester asks whether a request is still being served here; "unknown" when it is not.
void NatsRouter::answer_probe(std::uint64_t id, const char* asker) {
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    // A transfer that has not moved for two rounds of probes lost a chunk or a credit on
    // the way: it is given up rather than left to the deadline.
    const TimePoint stale = options_.clock() - 2 * options_.probe_interval;
    if (auto u = uploads_.find(id); u != uploads_.end() && u->second.moved < stale) {
      uploads_.erase(u);
    }
    if (auto in = incoming_.find(id); in != incoming_.end() && in->second.moved < stale) {
      incoming_.erase(in);
    }
    known = serving_.contains(id) || uploads_.contains(id) || incoming_.contains(id);
  }
  if (!known && asker != nullptr) publish(asker, "unknown\n");
}

}  // namespace corvane::relay::cluster
