#include "relay/cluster/nats_settings.h"

#include <optional>

namespace corvane::relay::cluster {

namespace {

struct ParsedUrl {
  std::string url;  // without credentials
  std::string user;
  std::string password;
  bool has_credentials = false;
};

std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::string_view scheme;
  for (std::string_view s : {"nats://", "tls://"}) {
    if (text.substr(0, s.size()) == s) scheme = s;
  }
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  ParsedUrl parsed;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    auto colon = info.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parsed.user = std::string(info.substr(0, colon));
    parsed.password = std::string(info.substr(colon + 1));
    parsed.has_credentials = true;
    rest = rest.substr(at + 1);
  }
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return std::nullopt;
  }
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  parsed.url = std::string(scheme) + std::string(rest);
  return parsed;
}

}  // namespace

Result<NatsSettings> parse_nats_urls(std::string_view list) {
  NatsSettings settings;
  bool have_credentials = false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto parsed = parse_url(item);
    if (!parsed) {
      // An unparsable URL may still hold a password: name it only when it has none.
      std::string shown = item.find('@') == std::string_view::npos ? std::string(item) : "(hidden)";
      return make_error("--nats: not a NATS URL (nats://[user:password@]host:port): " + shown);
    }
    if (parsed->has_credentials) {
      if (have_credentials &&
          (parsed->user != settings.user || parsed->password != settings.password)) {
        return make_error("--nats: the URLs name different credentials");
      }
      settings.user = parsed->user;
      settings.password = parsed->password;
      have_credentials = true;
    }
    settings.urls.push_back(std::move(parsed->url));
  }
  if (settings.urls.empty()) return make_error("--nats: no URL given");
  return settings;
}

std::string redacted_urls(const NatsSettings& settings) {
  std::string text;
  for (const auto& url : settings.urls) {
    if (!text.empty()) text += ',';
    if (settings.user.empty()) {
      text += url;
    } else {
      auto scheme_end = url.find("://") + 3;
      text += url.substr(0, scheme_end) + settings.user + ":***@" + url.substr(scheme_end);
    }
  }
  return text;
}

}  // namespace corvane::relay::cluster
