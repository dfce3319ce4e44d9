#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "relay/auth/grant_store.h"

namespace corvane::relay {

// The agent's requests about the AI clients allowed on its own endpoint, sent on the device
// connection when both sides offered "clients" (ids are the agent's own, any JSON-RPC id):
//   corvane/list_clients      {}                     → {"clients": [{"client_id", "client_name",
//                             "client_site", "allowed_at", "last_used"}], "address_only": bool}
//                             (times in Unix seconds; one entry per client, however often it
//                             signed in; oldest first)
//   corvane/remove_client     {"client_id": text}    → {"removed": true}: every token of that
//                             client at this endpoint ends at once (removing none is no error)
//   corvane/set_address_only  {"allowed": bool}      → {"address_only": bool}: the owner's
//                             switch that lets AI clients in with the address alone
// Malformed params: -32602; a store failure: -32603 with its text.
inline constexpr std::string_view kListClientsMethod = "corvane/list_clients";
inline constexpr std::string_view kRemoveClientMethod = "corvane/remove_client";
inline constexpr std::string_view kSetAddressOnlyMethod = "corvane/set_address_only";
// The relay's notification to the agent (no id, no params) that a client was allowed: the
// window's list is out of date.
inline constexpr std::string_view kClientsChangedMethod = "corvane/clients_changed";

// Frames larger than this are no such request (and are not parsed for one).
inline constexpr std::size_t kClientRequestLimit = std::size_t{16} * 1024;

// The answer frame when frame is one of these requests of username's device; nullopt when it
// is none (then it is left alone). Calls the store, so it blocks for one short transaction.
std::optional<std::string> answer_client_request(GrantStore& grants, const std::string& username,
                                                 std::string_view frame);

// The text of the kClientsChangedMethod notification.
std::string clients_changed_notification();

}  // namespace corvane::relay
