#include "config/relay_host.h"

#include "config/build_settings.h"

namespace corvane::config {

std::string_view relay_host() { return kRelayHost; }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string registration_url(std::string_view host) {
  return "https://" + std::string(host) + "/auth/register";
}

std::string device_session_url(std::string_view token, std::string_view host) {
  return "wss://" + std::string(host) + "/ws?token=" + percent_encode(token);
}

HostPort split_host_port(std::string_view setting) {
  if (!setting.empty() && setting.front() == '[') {
    const auto close = setting.find(']');
    if (close != std::string_view::npos) {
      HostPort hp{std::string(setting.substr(1, close - 1)), "443"};
      if (close + 1 < setting.size() && setting[close + 1] == ':') {
        hp.port = std::string(setting.substr(close + 2));
      }
      return hp;
    }
  }
  const auto colon = setting.rfind(':');
  if (colon == std::string_view::npos || setting.find(':') != colon) {
    return {std::string(setting), "443"};
  }
  return {std::string(setting.substr(0, colon)), std::string(setting.substr(colon + 1))};
}

}  // namespace corvane::config
