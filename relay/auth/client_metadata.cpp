#include "relay/auth/client_metadata.h"

#include "common/json.h"
#include "relay/auth/oauth_text.h"

namespace corvane::relay {
namespace {

MetadataError bad(std::string description) {
  return MetadataError{"invalid_client_metadata", std::move(description)};
}

bool is_string_list_subset(const Json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_array()) return false;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
    bool known = false;
    for (std::string_view a : allowed) known = known || item.get<std::string>() == a;
    if (!known) return false;
  }
  return true;
}

}  // namespace

bool acceptable_redirect_uri(std::string_view uri) {
  if (uri.empty() || uri.size() > kMaxUriLength) return false;
  auto parts = parse_uri(uri);
  if (!parts || parts->has_fragment || parts->has_userinfo) return false;
  if (parts->scheme == "https") return !parts->host.empty();
  if (parts->scheme == "http") return is_loopback_redirect(*parts);
  // An app's own scheme: never one a browser would run in the page itself.
  return parts->scheme != "javascript" && parts->scheme != "data" && parts->scheme != "file" &&
         parts->scheme != "vbscript" && parts->scheme != "blob" && parts->scheme != "about";
}

bool is_metadata_document_url(std::string_view client_id) {
  if (client_id.size() > kMaxUriLength) return false;
  auto parts = parse_uri(client_id);
  return parts && parts->scheme == "https" && !parts->host.empty() && !parts->has_fragment &&
         !parts->has_userinfo && parts->path_and_rest.size() > 1 &&
         parts->path_and_rest.front() == '/';
}

std::string uri_site(std::string_view uri) {
  auto parts = parse_uri(uri);
  if (!parts || parts->host.empty()) return {};
  return parts->host;
}

std::variant<ClientMetadata, MetadataError> parse_client_metadata(std::string_view text,
                                                                  MetadataSource source,
                                                                  std::string_view document_url) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return bad("the client metadata must be a JSON object");
  const Json& doc = *parsed;
  ClientMetadata out;

  if (source == MetadataSource::document) {
    auto id = doc.find("client_id");
    if (id == doc.end() || !id->is_string() || id->get<std::string>() != document_url)
      return bad("client_id must be the URL of the document");
  }
  if (auto name = doc.find("client_name"); name != doc.end()) {
    if (!name->is_string() || name->get<std::string>().size() > kMaxClientName)
      return bad("client_name must be a text of at most 200 bytes");
    out.client_name = name->get<std::string>();
  }
  if (auto site = doc.find("client_uri"); site != doc.end()) {
    if (!site->is_string() || site->get<std::string>().size() > kMaxUriLength)
      return bad("client_uri must be a URL");
    auto parts = parse_uri(site->get<std::string>());
    if (!parts || (parts->scheme != "https" && parts->scheme != "http"))
      return bad("client_uri must be a URL");
    out.client_uri = site->get<std::string>();
  }
  auto uris = doc.find("redirect_uris");
  if (uris == doc.end() || !uris->is_array() || uris->empty() || uris->size() > kMaxRedirectUris)
    return MetadataError{"invalid_redirect_uri", "redirect_uris must list 1 to 10 URIs"};
  for (const Json& uri : *uris) {
    if (!uri.is_string() || !acceptable_redirect_uri(uri.get<std::string>()))
      return MetadataError{"invalid_redirect_uri", "a redirect URI is not acceptable"};
    out.redirect_uris.push_back(uri.get<std::string>());
  }
  if (auto method = doc.find("token_endpoint_auth_method"); method != doc.end()) {
    if (!method->is_string() || method->get<std::string>() != "none")
      return bad("only public clients (token_endpoint_auth_method \"none\") are supported");
  }
  if (auto grants = doc.find("grant_types"); grants != doc.end()) {
    if (!is_string_list_subset(*grants, {"authorization_code", "refresh_token"}))
      return bad("grant_types may hold authorization_code and refresh_token only");
  }
  if (auto types = doc.find("response_types"); types != doc.end()) {
    if (!is_string_list_subset(*types, {"code"})) return bad("response_types may hold code only");
  }
  return out;
}

}  // namespace corvane::relay
