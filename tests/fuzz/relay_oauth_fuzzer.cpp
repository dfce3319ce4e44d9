// Sign-in inputs through their readers: form bodies and queries, client metadata (documents and
// registrations), redirect URIs and Authorization headers. No input crashes them; a parsed form
// names each field once and survives re-encoding; a URI that matches itself as registered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "relay/auth/client_metadata.h"
#include "relay/auth/oauth_text.h"

using namespace corvane::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto form = FormFields::parse(text)) {
    std::vector<std::pair<std::string, std::string>> fields = form->fields();
    auto again = FormFields::parse(target_query(with_query("/x", fields)));
    if (!again || again->fields() != fields) std::abort();
  }
  (void)FormFields::parse(target_query(text));

  (void)parse_client_metadata(text, MetadataSource::registration);
  auto doc = parse_client_metadata(text, MetadataSource::document, "https://c.example/m.json");
  if (auto* m = std::get_if<ClientMetadata>(&doc)) {
    for (const auto& uri : m->redirect_uris) {
      if (!acceptable_redirect_uri(uri) || !redirect_uri_matches(uri, uri)) std::abort();
    }
  }

  if (acceptable_redirect_uri(text) && !redirect_uri_matches(text, text)) std::abort();
  (void)is_metadata_document_url(text);
  (void)uri_site(text);
  if (auto token = bearer_token(text)) {
    if (token->empty() || text.find(*token) == std::string_view::npos) std::abort();
  }
  (void)pkce_s256_matches(text, text);
  return 0;
}
