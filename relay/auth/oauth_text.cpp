#include "relay/auth/oauth_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "relay/text_util.h"

namespace corvane::relay {
namespace {

bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace

std::optional<FormFields> FormFields::parse(std::string_view text, std::size_t max_fields) {
  FormFields out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq));
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value || name->empty()) return std::nullopt;
    if (out.find(*name) != nullptr) return std::nullopt;
    if (out.fields_.size() == max_fields) return std::nullopt;
    out.fields_.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

const std::string* FormFields::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::string FormFields::get(std::string_view name) const {
  const std::string* v = find(name);
  return v != nullptr ? *v : std::string();
}

std::string_view target_query(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  return query.substr(0, query.find('#'));
}

std::string form_encode(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c)) {
      out += c;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

std::string with_query(std::string uri,
                       const std::vector<std::pair<std::string, std::string>>& add) {
  bool has_query = uri.find('?') != std::string::npos;
  for (const auto& [name, value] : add) {
    uri += has_query ? '&' : '?';
    has_query = true;
    uri += form_encode(name);
    uri += '=';
    uri += form_encode(value);
  }
  return uri;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size() ||
      !ascii_iequals(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (!is_token_text(token)) return std::nullopt;
  return std::string(token);
}

bool is_s256_challenge(std::string_view challenge) {
  return challenge.size() == 43 && is_token_text(challenge);
}

bool pkce_s256_matches(std::string_view verifier, std::string_view challenge) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  if (!std::ranges::all_of(verifier, is_unreserved)) return false;
  if (!is_s256_challenge(challenge)) return false;
  std::string digest = sha256_hex(verifier);
  std::string raw;
  raw.reserve(32);
  for (std::size_t i = 0; i + 1 < digest.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(digest.data() + i, digest.data() + i + 2, v, 16);
    raw.push_back(static_cast<char>(v));
  }
  std::string expected = base64url_encode(raw);
  // Both are public after the exchange; a constant-time compare costs nothing though.
  unsigned diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned>(expected[i] ^ challenge[i]);
  }
  return diff == 0;
}

std::optional<UriParts> parse_uri(std::string_view uri) {
  UriParts out;
  auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = uri.substr(0, colon);
  if (std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return std::nullopt;
  for (char c : scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  for (char c : uri) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return std::nullopt;
  }
  out.scheme = lower(scheme);
  std::string_view rest = uri.substr(colon + 1);
  out.has_fragment = rest.find('#') != std::string_view::npos;
  if (!rest.starts_with("//")) {
    out.path_and_rest = std::string(rest);
    return out;
  }
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  out.path_and_rest = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (authority.find('@') != std::string_view::npos) {
    out.has_userinfo = true;
    authority = authority.substr(authority.rfind('@') + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    out.host = lower(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
      return std::nullopt;
    out.port = p;
  }
  return out;
}

bool is_loopback_redirect(const UriParts& uri) {
  return uri.scheme == "http" && !uri.has_userinfo &&
         (uri.host == "127.0.0.1" || uri.host == "::1" || uri.host == "localhost");
}

bool redirect_uri_matches(std::string_view registered, std::string_view asked) {
  if (registered == asked) return true;
  auto r = parse_uri(registered);
  auto a = parse_uri(asked);
  if (!r || !a || !is_loopback_redirect(*r) || !is_loopback_redirect(*a)) return false;
  return r->host == a->host && r->path_and_rest == a->path_and_rest;
}

}  // namespace corvane::relay
