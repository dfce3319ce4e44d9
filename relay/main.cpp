// corvane-relay: registration, device sessions and MCP endpoints for Corvane agents.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "relay/server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: corvane-relay [options]\n"
    "  --listen ADDR:PORT        listening address (default 127.0.0.1:8443; port 0 picks one)\n"
    "  --host NAME               the relay's host name; endpoints are <user>.NAME (default "
    "localhost)\n"
    "  --public-port PORT        port shown in addresses (default: the listening port)\n"
    "  --data FILE               registration file (default "
    "~/.local/share/corvane-relay/devices.json)\n"
    "  --cert FILE --key FILE    TLS certificate chain and key covering NAME and *.NAME\n"
    "  --dev-ca DIR              use (and create once) a local CA for localhost and "
    "<user>.localhost\n"
    "  --request-timeout SECONDS time a device has to answer (default 300)\n"
    "  --ping-interval SECONDS   WebSocket ping interval (default 30)\n"
    "  --ping-timeout SECONDS    drop an idle device silent this long (default 60)\n"
    "  --session-idle SECONDS    MCP session lifetime without requests (default 1800)\n"
    "  --header-timeout SECONDS  time to send request headers (default 30)\n"
    "  --body-timeout SECONDS    time to send a request body (default 120)\n"
    "  --register-burst N --register-per-minute N   registrations per client address\n"
    "  --timing-report FILE      on exit, write the relay's own time per request (benchmarks)\n"
    "  --miss-burst N --miss-per-minute N           unknown-endpoint lookups per client address\n";

bool parse_double(std::string_view text, double& out) {
  try {
    std::size_t used = 0;
    out = std::stod(std::string(text), &used);
    return used == text.size() && out >= 0;
  } catch (...) {
    return false;
  }
}

bool parse_seconds(std::string_view text, corvane::relay::Duration& out) {
  double s = 0;
  if (!parse_double(text, s) || s <= 0 || s > 1e7) return false;
  out = std::chrono::duration_cast<corvane::relay::Duration>(std::chrono::duration<double>(s));
  return true;
}

bool parse_port(std::string_view text, std::uint16_t& out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

std::filesystem::path default_data() {
  // Read once at start-up, before any other thread exists.
  const char* xdg = std::getenv("XDG_DATA_HOME");  // NOLINT(concurrency-mt-unsafe)
  std::filesystem::path base;
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
    base = std::filesystem::path(home && *home ? home : ".") / ".local" / "share";
  }
  return base / "corvane-relay" / "devices.json";
}

}  // namespace

int main(int argc, char** argv) {
  corvane::relay::ServerOptions options;
  options.data = default_data();
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) {
      std::cerr << "corvane-relay: " << flag << " needs a value\n" << kUsage;
      return 2;
    }
    std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--listen") {
      auto colon = value.rfind(':');
      ok = colon != std::string_view::npos &&
           parse_port(value.substr(colon + 1), options.listen_port);
      if (ok) {
        std::string_view addr = value.substr(0, colon);
        if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']')
          addr = addr.substr(1, addr.size() - 2);
        options.listen_address = std::string(addr);
      }
    } else if (flag == "--host") {
      options.host = std::string(value);
    } else if (flag == "--public-port") {
      std::uint16_t p = 0;
      ok = parse_port(value, p);
      options.public_port = p;
    } else if (flag == "--data") {
      options.data = std::string(value);
    } else if (flag == "--cert") {
      options.cert_file = std::string(value);
    } else if (flag == "--key") {
      options.key_file = std::string(value);
    } else if (flag == "--dev-ca") {
      options.dev_ca_dir = std::string(value);
    } else if (flag == "--request-timeout") {
      ok = parse_seconds(value, options.request_timeout);
    } else if (flag == "--ping-interval") {
      ok = parse_seconds(value, options.ping_interval);
    } else if (flag == "--ping-timeout") {
      ok = parse_seconds(value, options.ping_timeout);
    } else if (flag == "--timing-report") {
      options.timing_report = std::string(value);
    } else if (flag == "--session-idle") {
      ok = parse_seconds(value, options.session_idle);
    } else if (flag == "--header-timeout") {
      ok = parse_seconds(value, options.header_timeout);
    } else if (flag == "--body-timeout") {
      ok = parse_seconds(value, options.body_timeout);
    } else if (flag == "--register-burst") {
      ok = parse_double(value, options.register_burst);
    } else if (flag == "--register-per-minute") {
      ok = parse_double(value, options.register_per_minute);
    } else if (flag == "--miss-burst") {
      ok = parse_double(value, options.miss_burst);
    } else if (flag == "--miss-per-minute") {
      ok = parse_double(value, options.miss_per_minute);
    } else {
      std::cerr << "corvane-relay: unknown option " << flag << "\n" << kUsage;
      return 2;
    }
    if (!ok) {
      std::cerr << "corvane-relay: bad value for " << flag << "\n";
      return 2;
    }
  }

  boost::asio::io_context io;
  auto server = corvane::relay::Server::create(io, options);
  if (!server) {
    std::cerr << "corvane-relay: " << server.error() << "\n";
    return 1;
  }
  (*server)->start();
  std::cout << "corvane-relay listening on " << options.listen_address << ":" << (*server)->port();
  if (auto ca = (*server)->ca_cert_path()) std::cout << " (development CA " << ca->string() << ")";
  std::cout << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->stop();
    io.stop();
  });
  io.run();
  return 0;
}
