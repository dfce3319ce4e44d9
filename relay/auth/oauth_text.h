#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::relay {

// The fields of an application/x-www-form-urlencoded text (a POST body or a query), in order.
// OAuth refuses a parameter sent twice, so find() is unambiguous.
class FormFields {
 public:
  // nullopt: a malformed escape, a field named twice, an empty name, or more than max_fields.
  static std::optional<FormFields> parse(std::string_view text, std::size_t max_fields = 64);

  const std::string* find(std::string_view name) const;
  // The value, or empty when absent.
  std::string get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The query of a request target (after "?", before "#"); empty when there is none.
std::string_view target_query(std::string_view target);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string form_encode(std::string_view text);

// uri with name=value pairs added to its query ("?" or "&" as it needs).
std::string with_query(std::string uri,
                       const std::vector<std::pair<std::string, std::string>>& add);

// The token of an Authorization header "Bearer <token>" (scheme case-insensitive); nullopt for
// another scheme or a malformed header.
std::optional<std::string> bearer_token(std::string_view authorization);

// PKCE (RFC 7636): a verifier of 43..128 unreserved characters whose S256 transform is challenge.
bool pkce_s256_matches(std::string_view verifier, std::string_view challenge);
// A challenge as S256 yields: 43 base64url characters.
bool is_s256_challenge(std::string_view challenge);

// The parts of an absolute URI that the OAuth rules look at.
struct UriParts {
  std::string scheme;  // lower-case
  std::string host;    // lower-case; IPv6 without brackets; empty for a URI without authority
  std::optional<unsigned> port;
  std::string path_and_rest;  // everything after the authority
  bool has_fragment = false;
  bool has_userinfo = false;
};
std::optional<UriParts> parse_uri(std::string_view uri);

// True for http://127.0.0.1, http://[::1] and http://localhost with any port: a native app's
// loopback redirect (RFC 8252, 7.3), whose port may differ from the one registered.
bool is_loopback_redirect(const UriParts& uri);

// Whether a redirect URI asked for at /authorize is the registered one: byte for byte, except
// that a loopback redirect may name another port.
bool redirect_uri_matches(std::string_view registered, std::string_view asked);

}  // namespace corvane::relay
