#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace corvane::relay {

// What the relay keeps of an AI client: a public client (no secret) that redirects the
// owner's browser back to one of its URIs.
struct ClientMetadata {
  std::string client_name;  // shown to the owner; the client's site when it gives no name
  std::string client_uri;   // may be empty
  std::vector<std::string> redirect_uris;
};

// Where the metadata came from, which decides what it must hold.
enum class MetadataSource {
  registration,  // an RFC 7591 registration request: the relay assigns the client_id
  document,      // a client ID metadata document: "client_id" must be the URL it was fetched from
};

inline constexpr std::size_t kMaxRedirectUris = 10;
inline constexpr std::size_t kMaxUriLength = 2000;
inline constexpr std::size_t kMaxClientName = 200;

// Reads a registration request or a metadata document. The error is the error_description the
// client is told (RFC 7591 "invalid_client_metadata" / "invalid_redirect_uri").
struct MetadataError {
  std::string error;  // "invalid_redirect_uri" or "invalid_client_metadata"
  std::string description;
};
std::variant<ClientMetadata, MetadataError> parse_client_metadata(
    std::string_view text, MetadataSource source, std::string_view document_url = {});

// A redirect URI a public client may register: absolute, no fragment, and https, an http
// loopback address, or an app's own scheme (RFC 8252).
bool acceptable_redirect_uri(std::string_view uri);

// A client_id that names a metadata document: an https URL with a path and no fragment.
bool is_metadata_document_url(std::string_view client_id);

// The host of a URL, for "site" lines; empty when it has none.
std::string uri_site(std::string_view uri);

}  // namespace corvane::relay
