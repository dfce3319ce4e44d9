#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "relay/text_util.h"

namespace corvane::relay::cluster {

// The NATS names that relay nodes share. Every subject a node publishes or subscribes is under
// "corvane.", so that the server's permissions can give that tree to relay nodes alone. A
// device is named by the hash of its user name: user names are capabilities (the endpoint's
// address) and must not appear in subjects, which NATS monitoring shows.

// The device's name on NATS: lowercase hex SHA-256 of the user name.
inline std::string device_key(std::string_view username) { return sha256_hex(username); }

// Requests and forwarded client messages for a device go to the one node that holds it now,
// on a subject of that node's: corvane.dev.<node-id>.<key>. Which node that is comes from the
// device's ownership record (owner_key) in the registrations bucket. A node cut off from NATS
// keeps its subscriptions at the servers until their ping time-out, but once its devices have
// moved no record names it, so nothing is sent there: no server ever picks a stale subscriber.
inline std::string device_subject(std::string_view node_id, std::string_view key) {
  return "corvane.dev." + std::string(node_id) + "." + std::string(key);
}
// What a node subscribes to take its devices' messages.
inline std::string node_devices_subject(std::string_view node_id) {
  return "corvane.dev." + std::string(node_id) + ".*";
}
// The ownership record of a device: the node id of the session that opened last. Its
// key-value revision is the ownership's epoch: the higher one wins, on every node alike, with
// no clock compared.
inline std::string owner_key(std::string_view key) { return "o." + std::string(key); }

// The bucket of the cluster's registrations; the devices' ownership records live there too.
inline constexpr const char* kRegistrationsBucket = "corvane_registrations";

// Devices leaving a node that stops, one key per line (see MovingDevices).
inline constexpr const char* kMovingSubject = "corvane.moving";

// A node's heartbeat.
inline std::string heartbeat_subject(std::string_view node_id) {
  return "corvane.node." + std::string(node_id) + ".hb";
}
inline constexpr const char* kAllHeartbeatSubjects = "corvane.node.*.hb";

// The prefix of every reply subject of a relay node (natsOptions_SetCustomInboxPrefix), the
// JetStream API's replies included.
inline constexpr const char* kInboxPrefix = "corvane.inbox";

// The inbox subtree of one node: kInboxPrefix.<node-id>.
inline std::string node_inbox(std::string_view node_id) {
  return std::string(kInboxPrefix) + "." + std::string(node_id);
}

// Whether text is a node id as new_node_id makes them (anything else would name other subjects).
inline bool is_node_id(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A node's identity for one run: 64 random bits as 16 lowercase hex digits. It names the
// node in heartbeats and replies; a restarted node is a new node.
inline std::string new_node_id() {
  std::random_device random;
  std::uint64_t bits = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, bits >>= 4) id[static_cast<std::size_t>(i)] = kHex[bits & 15u];
  return id;
}

}  // namespace corvane::relay::cluster
