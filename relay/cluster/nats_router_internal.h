#pragma once

// The parts of NatsRouter that its source files share: the format of what travels between
// nodes, its parsing helpers, and the state of requests and transfers. Included only by
// nats_router.cpp (lifecycle and this node's clients), nats_owner.cpp (the devices held here),
// nats_membership.cpp (heartbeats, who is alive) and nats_transfer.cpp (chunks and credit).

#include <nats/nats.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/cluster/nats_router.h"

namespace corvane::relay::cluster {

// What travels between nodes. Every message is one line of space-separated ASCII fields, then
// bytes:
//
//   on corvane.dev.<owner-node>.<key>, reply to the requester's inbox:
//     req <requester-node> <id> <remaining-ms> <total> <scope-len> <id-len>\n <bytes>
//         the bytes are the client's session, its id as written, then the request's JSON;
//         total counts them all, of which this message carries the first
//     fwd <scope-len>\n <scope><message JSON>
//   on the requester's inbox, from the owner:
//     ack <owner-node> <owner's inbox for this request>\n
//     moved\n                     the node does not hold the device: the request was not taken
//     ans <outcome> <total> <result-begin|-> <result-end|->\n <first bytes of the answer>
//   between the two inboxes:
//     more <offset>\n <bytes>      the next bytes of a request or an answer
//     credit <offset>\n            the sender may send bytes up to offset
//   in the registrations bucket, key o.<key>:
//     <node>                       the node of the device's newest session
//
// A sender starts with a window of credit and the receiver grants more as it takes chunks.
// A node's inbox subject for one request is <inbox>.<shard>.<id>, ids unique in the node.

// The closure of each of the node's subscriptions.
struct NatsRouter::DeviceSub {
  NatsRouter* router;
};

struct NatsRouter::Outgoing {
  std::string key;  // the device's
  std::string id_text;
  // A request of one message, kept until the owner acknowledges it: a node that says "moved"
  // did not take it, and it goes to the device's next owner.
  std::shared_ptr<const std::string> message;
  std::string node;  // where it was sent
  int moves = 0;
  TimePoint deadline;
  std::optional<TimePoint> sent_at;  // when the first message went out
  TimePoint probed_at;               // acknowledged or last asked about
  ReplyFn reply;
  std::string owner;        // from the acknowledgement
  std::string owner_inbox;  // where more request bytes and answer credits go
  bool answering = false;
  ReplyOutcome outcome = ReplyOutcome::answered;
  std::optional<Span> result;
  std::size_t answer_total = 0;
  std::string text;
};

struct NatsRouter::Upload {
  std::shared_ptr<const std::string> data;
  std::string head;  // the first message's line
  std::string first_subject;
  std::string subject;  // where the chunks after the first go; empty until known
  std::string peer;     // the receiving node; empty until known
  std::size_t sent = 0;
  std::size_t credit = 0;
  bool started = false;
  TimePoint moved;  // when credit last came
};

struct NatsRouter::Incoming {
  std::string username;
  std::string requester;
  std::string reply_to;
  std::string bytes;
  std::size_t total = 0;
  std::size_t scope_len = 0;
  std::size_t id_len = 0;
  std::int64_t remaining_ms = 0;
  TimePoint deadline;  // the requester has given up by then
  TimePoint moved;     // when bytes last came
};

// Room for the line in front of a chunk's bytes.
inline constexpr std::size_t kHeadRoom = 256;

inline std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    auto space = line.find(' ');
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The line and the bytes after it.
inline std::pair<std::string_view, std::string_view> split_head(std::string_view data) {
  auto newline = data.find('\n');
  if (newline == std::string_view::npos) return {data, {}};
  return {data.substr(0, newline), data.substr(newline + 1)};
}

inline std::string_view last_token(std::string_view subject) {
  auto dot = subject.rfind('.');
  return dot == std::string_view::npos ? subject : subject.substr(dot + 1);
}

inline std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string_view message_data(natsMsg* msg) {
  const char* data = natsMsg_GetData(msg);
  int length = natsMsg_GetDataLength(msg);
  if (data == nullptr || length <= 0) return {};
  return {data, static_cast<std::size_t>(length)};
}

inline constexpr int kOutcomes = static_cast<int>(ReplyOutcome::moved) + 1;

}  // namespace corvane::relay::cluster
