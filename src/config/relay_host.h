#pragma once

#include <string>
#include <string_view>

namespace corvane::config {

// The relay host (host or host:port) fixed when the program is built (CORVANE_RELAY_HOST).
std::string_view relay_host();

// Every byte other than A-Z, a-z, 0-9, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

// The relay's addresses that the program itself reaches, built from a relay host (the build
// setting unless a test passes one). The page builds the ones it shows (endpoint, account, help).
std::string registration_url(std::string_view host = relay_host());
std::string device_session_url(std::string_view token, std::string_view host = relay_host());

// A host setting split for connecting: "example.org" gives ("example.org", "443"),
// "localhost:8443" gives ("localhost", "8443"), "[::1]:8443" gives ("::1", "8443").
struct HostPort {
  std::string host;
  std::string port;
};
HostPort split_host_port(std::string_view host_setting);

}  // namespace corvane::config
