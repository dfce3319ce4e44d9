#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The extensions a relay and an agent offer each other, one header each way in the WebSocket
// upgrade: the agent lists what it can do in its request, the relay in its answer. An extension
// is used only when both sides listed it, so a peer that sends no header (one that knows none
// of them) is served exactly as before; a side with nothing to offer sends no header either.
//
// The header's value is a comma-separated list of tokens, each `name` or `name=value`, with
// optional spaces around them. Names are lower-case letters, digits and '-'; values are
// printable ASCII without commas or spaces. Unknown names are kept (and ignored by whoever does
// not know them); malformed tokens are skipped.
inline constexpr std::string_view kCapabilitiesHeader = "Corvane-Capabilities";

// Tokens and what they announce.
// The side takes up to N requests at once (value: N, at least 1).
inline constexpr std::string_view kCapConcurrent = "concurrent";
// The agent stops a call when the relay forwards notifications/cancelled.
inline constexpr std::string_view kCapCancel = "cancel";
// The agent can ask its owner to approve an AI client (a request of the relay's).
inline constexpr std::string_view kCapApproval = "approval";
// The relay answers the agent's requests about the AI clients allowed on its endpoint.
inline constexpr std::string_view kCapClients = "clients";
// The relay hands the agent one-time login codes for the account page.
inline constexpr std::string_view kCapLoginCode = "login-code";

class Capabilities {
 public:
  Capabilities() = default;

  // Reads a header value; never fails (what cannot be read is left out).
  static Capabilities parse(std::string_view header);

  // Adds or replaces a token. name and value must be well formed (see above); a malformed one
  // is not added.
  Capabilities& add(std::string_view name, std::string_view value = {});

  bool has(std::string_view name) const;
  // The token's value as a positive whole number, or nothing when absent or not one.
  std::optional<std::size_t> number(std::string_view name) const;
  bool empty() const { return tokens_.empty(); }

  // The header value, tokens in ascending order of name; empty when there are none.
  std::string str() const;

  bool operator==(const Capabilities&) const = default;

 private:
  std::map<std::string, std::string, std::less<>> tokens_;
};

}  // namespace corvane
