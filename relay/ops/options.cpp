#include "relay/ops/options.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "relay/cluster/nats_settings.h"
#include "relay/mcp/endpoint_guard.h"

namespace corvane::relay {
namespace {

namespace po = boost::program_options;

bool parse_number(std::string_view text, double& out) {
  // from_chars, not stod: the relay's numbers never follow the process locale.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

bool parse_seconds(std::string_view text, Duration& out) {
  double s = 0;
  if (!parse_number(text, s) || s <= 0 || s > 1e7) return false;
  out = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
  return true;
}

bool parse_port(std::string_view text, std::uint16_t& out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 65535) {
    return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// "ADDR:PORT", with IPv6 addresses in brackets.
bool parse_listen(std::string_view text, std::string& address, std::uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), port)) return false;
  std::string_view addr = text.substr(0, colon);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  if (addr.empty()) return false;
  address = std::string(addr);
  return true;
}

using Setter = std::function<bool(std::string_view, ServerOptions&)>;

struct Key {
  const char* name;
  const char* value;  // shown in the help
  const char* help;
  Setter set;  // null: applied with the keys it depends on (apply_nats)
};

Setter seconds(Duration ServerOptions::*field) {
  return [field](std::string_view v, ServerOptions& o) { return parse_seconds(v, o.*field); };
}
Setter number(double ServerOptions::*field) {
  return [field](std::string_view v, ServerOptions& o) { return parse_number(v, o.*field); };
}
// A whole count; at_least is the smallest value accepted.
Setter count(std::size_t ServerOptions::*field, std::size_t at_least) {
  return [field, at_least](std::string_view v, ServerOptions& o) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    o.*field = n;
    return !v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= at_least;
  };
}
Setter yes_no(bool ServerOptions::*field) {
  return [field](std::string_view v, ServerOptions& o) {
    o.*field = v == "yes";
    return v == "yes" || v == "no";
  };
}
Setter path(std::optional<std::filesystem::path> ServerOptions::*field) {
  return [field](std::string_view v, ServerOptions& o) {
    o.*field = std::filesystem::path(v);
    return !v.empty();
  };
}

// The keys of the command line and of the configuration file, in the order the help lists them.
// One table, one row a key (name, value, help, parser): longer than a function should be, and
// clearer as one piece than split.
const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
      {"listen", "ADDR:PORT", "listening address (default 127.0.0.1:8443; port 0 picks one)",
       [](std::string_view v, ServerOptions& o) {
         return parse_listen(v, o.listen_address, o.listen_port);
       }},
      {"host", "NAME", "the relay's host name; endpoints are <user>.NAME (default localhost)",
       [](std::string_view v, ServerOptions& o) {
         o.host = std::string(v);
         return !v.empty();
       }},
      {"public-port", "PORT", "port shown in addresses (default: the listening port)",
       [](std::string_view v, ServerOptions& o) {
         std::uint16_t p = 0;
         bool ok = parse_port(v, p);
         o.public_port = p;
         return ok;
       }},
      {"data", "FILE",
       "registration database (default ~/.local/share/corvane-relay/devices.db; a devices.json "
       "beside it is imported once)",
       [](std::string_view v, ServerOptions& o) {
         o.data = std::filesystem::path(v);
         return !v.empty();
       }},
      {"cert", "FILE", "TLS certificate chain covering NAME and *.NAME (reloaded on SIGHUP)",
       path(&ServerOptions::cert_file)},
      {"key", "FILE", "its private key (reloaded on SIGHUP)", path(&ServerOptions::key_file)},
      {"dev-ca", "DIR", "use (and create once) a local CA for localhost and <user>.localhost",
       path(&ServerOptions::dev_ca_dir)},
      {"request-timeout", "SECONDS", "time a device has to answer (default 280)",
       seconds(&ServerOptions::request_timeout)},
      {"drain-timeout", "SECONDS",
       "on SIGTERM, time to finish requests in progress and move devices (default 30)",
       seconds(&ServerOptions::drain_timeout)},
      {"stream-after", "SECONDS",
       "answer a tool call still running this long as an event stream (default 10)",
       seconds(&ServerOptions::stream_after)},
      {"progress-every", "SECONDS",
       "progress notifications on such a stream this often (default 15)",
       seconds(&ServerOptions::progress_every)},
      {"ping-interval", "SECONDS", "WebSocket ping interval (default 30)",
       seconds(&ServerOptions::ping_interval)},
      {"ping-timeout", "SECONDS", "drop an idle device silent this long (default 60)",
       seconds(&ServerOptions::ping_timeout)},
      {"session-idle", "SECONDS",
       "ignored (MCP sessions are signed and live 30 days; kept for older configurations)",
       seconds(&ServerOptions::session_idle)},
      {"header-timeout", "SECONDS", "time to send request headers (default 30)",
       seconds(&ServerOptions::header_timeout)},
      {"body-timeout", "SECONDS", "time to send a request body (default 120)",
       seconds(&ServerOptions::body_timeout)},
      {"register-burst", "N", "registrations per client address at once (default 10)",
       number(&ServerOptions::register_burst)},
      {"register-per-minute", "N", "registrations per client address a minute (default 2)",
       number(&ServerOptions::register_per_minute)},
      {"register-global-per-minute", "N",
       "registrations from all addresses together a minute (default 600)",
       number(&ServerOptions::register_global_per_minute)},
      {"max-sessions-per-user", "N",
       "ignored (MCP sessions are signed and never evicted; kept for older configurations)",
       count(&ServerOptions::max_sessions_per_user, 1)},
      {"max-connections-per-address", "N",
       "open connections from one client address (IPv6: one /64) (default 512)",
       count(&ServerOptions::max_connections_per_address, 1)},
      {"max-connections", "N",
       "open connections in all (default 0: what the open-file limit allows, less 128)",
       count(&ServerOptions::max_connections, 0)},
      {"threads", "N", "io threads (default: one per core)",
       [](std::string_view v, ServerOptions& o) {
         auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.threads);
         return !v.empty() && ec == std::errc() && end == v.data() + v.size() && o.threads > 0 &&
                o.threads <= 1024;
       }},
      {"miss-burst", "N", "unknown-endpoint lookups per client address at once (default 30)",
       number(&ServerOptions::miss_burst)},
      {"miss-per-minute", "N", "unknown-endpoint lookups per client address a minute (default 30)",
       number(&ServerOptions::miss_per_minute)},
      {"metrics-listen", "ADDR:PORT",
       "plain-HTTP listener for /metrics and /healthz (default 127.0.0.1:9464; off: none)",
       [](std::string_view v, ServerOptions& o) {
         o.metrics = v != "off";
         return !o.metrics || parse_listen(v, o.metrics_address, o.metrics_port);
       }},
      {"proxy-from", "CIDR,...",
       "load balancers that send a PROXY v2 header; their clients' addresses then count",
       [](std::string_view v, ServerOptions& o) {
         auto blocks = parse_cidr_list(v);
         if (!blocks) return false;
         o.proxy_from = std::move(blocks.value());
         return true;
       }},
      {"require-sign-in", "yes|no",
       "AI clients sign in, approved on the computer, before MCP requests (default yes; no: "
       "the address alone admits, for old clients)",
       yes_no(&ServerOptions::require_sign_in)},
      {"allow-private-client-documents", "yes|no",
       "development and tests only: fetch client metadata documents from private and loopback "
       "addresses too (default no)",
       yes_no(&ServerOptions::allow_private_client_documents)},
      {"approval-timeout", "SECONDS",
       "time the owner has to answer an AI client's sign-in on the computer (default 300)",
       seconds(&ServerOptions::approval_timeout)},
      {"allowed-origins", "ORIGIN,...",
       "web pages (https://app.example) that may use the MCP endpoints (default: none)",
       [](std::string_view v, ServerOptions& o) {
         o.allowed_origins.clear();
         while (!v.empty()) {
           auto comma = v.find(',');
           auto origin = normalize_origin(v.substr(0, comma));
           if (!origin) return false;
           o.allowed_origins.push_back(std::move(*origin));
           v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
         }
         return true;
       }},
      {"timing-report", "FILE", "on exit, write the relay's own time per request (benchmarks)",
       path(&ServerOptions::timing_report)},
      {"nats", "URL,...",
       "cluster mode: NATS servers (nats:// or tls://, credentials as user:password@host:port)",
       nullptr},
      {"nats-user", "NAME", "NATS user, when the URLs name none", nullptr},
      {"nats-password", "PASSWORD",
       "its password (better --nats-password-file: a command line is visible to all)", nullptr},
      {"nats-password-file", "FILE", "its password: the file's first line", nullptr},
      {"nats-ca", "FILE", "TLS to NATS, trusting this CA's certificates", nullptr},
      {"nats-cert", "FILE", "TLS client certificate for NATS (with --nats-key)", nullptr},
      {"nats-key", "FILE", "its private key", nullptr},
      {"nats-replicas", "N", "NATS servers holding each key-value bucket (default 3)", nullptr},
  };
  return table;
}

// The first line of file, without its line end; a password may hold any other byte.
Result<std::string> read_password_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return make_error("cannot read --nats-password-file " + file);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return make_error("--nats-password-file " + file + " holds no password");
  return line;
}

// The cluster keys, which only mean something together. Their errors never show a password.
Status apply_nats(const std::map<std::string, std::string>& values, ServerOptions& o) {
  auto value = [&](const char* key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  const std::string* urls = value("nats");
  if (urls == nullptr) {
    for (const char* key : {"nats-user", "nats-password", "nats-password-file", "nats-ca",
                            "nats-cert", "nats-key", "nats-replicas"}) {
      if (value(key) != nullptr) return make_error(std::string("--") + key + " needs --nats");
    }
    return Ok{};
  }
  auto settings = cluster::parse_nats_urls(*urls);
  if (!settings) return make_error(settings.error());
  const std::string* user = value("nats-user");
  const std::string* password = value("nats-password");
  std::string from_file;
  if (const std::string* file = value("nats-password-file")) {
    if (password != nullptr) {
      return make_error("--nats-password and --nats-password-file: give one of them");
    }
    auto read = read_password_file(*file);
    if (!read) return make_error(read.error());
    from_file = std::move(read.value());
    password = &from_file;
  }
  if (user != nullptr || password != nullptr) {
    if (!settings->user.empty()) {
      return make_error("--nats-user and --nats-password: the --nats URLs name credentials");
    }
    if (user == nullptr || user->empty() || password == nullptr) {
      return make_error("--nats-user and --nats-password go together");
    }
    settings->user = *user;
    settings->password = *password;
  }
  if (const std::string* ca = value("nats-ca")) {
    if (ca->empty()) return make_error("bad value for --nats-ca: (empty)");
    settings->ca_file = *ca;
  }
  const std::string* cert = value("nats-cert");
  const std::string* key = value("nats-key");
  if ((cert != nullptr) != (key != nullptr))
    return make_error("--nats-cert and --nats-key go together");
  if (cert != nullptr) {
    if (cert->empty() || key->empty()) return make_error("--nats-cert and --nats-key name files");
    settings->cert_file = *cert;
    settings->key_file = *key;
  }
  if (const std::string* replicas = value("nats-replicas")) {
    int n = 0;
    auto [end, ec] = std::from_chars(replicas->data(), replicas->data() + replicas->size(), n);
    // JetStream replicates a stream on at most five servers.
    if (replicas->empty() || ec != std::errc() || end != replicas->data() + replicas->size() ||
        n < 1 || n > 5) {
      return make_error("bad value for --nats-replicas: " + *replicas);
    }
    o.nats_replicas = n;
  }
  o.nats = std::move(settings.value());
  return Ok{};
}

constexpr std::string_view kUsage =
    "usage: corvane-relay [options]\n"
    "       corvane-relay revoke USER [--data FILE | --config FILE]\n"
    "       corvane-relay backup FILE [--data FILE | --config FILE]\n"
    "\n"
    "revoke: the device's token stops working; a running relay ends its session within a "
    "second.\n"
    "backup: an online copy of the registration database (the relay may keep running).\n";

po::options_description describe() {
  po::options_description desc("options (also keys of the configuration file, without --)");
  desc.add_options()("help,h", "this text")(
      "config", po::value<std::string>()->value_name("FILE"),
      "read these keys from FILE, one `key = value` a line; the command line wins");
  for (const Key& key : keys()) {
    desc.add_options()(key.name, po::value<std::string>()->value_name(key.value), key.help);
  }
  return desc;
}

}  // namespace

Result<RelayCommand> parse_relay_command(int argc, const char* const* argv,
                                         const std::filesystem::path& default_data) {
  RelayCommand command;
  command.server.data = default_data;
  po::options_description desc = describe();
  po::options_description hidden;
  hidden.add_options()("positional", po::value<std::vector<std::string>>());
  po::options_description all;
  all.add(desc).add(hidden);
  po::positional_options_description positional;
  positional.add("positional", -1);

  // Parsed, not stored: a key given twice on the command line takes its last value (scripts
  // add to a base command line), and the command line wins over the file key by key.
  std::map<std::string, std::string> values;
  std::vector<std::string> words;
  bool help = false;
  try {
    auto cli = po::command_line_parser(argc, argv).options(all).positional(positional).run();
    for (const auto& option : cli.options) {
      std::string value = option.value.empty() ? std::string() : option.value.front();
      if (option.string_key == "positional") {
        words.push_back(value);
      } else if (option.string_key == "help") {
        help = true;
      } else {
        values[option.string_key] = value;
      }
    }
    if (auto config = values.find("config"); config != values.end()) {
      std::ifstream in(config->second);
      if (!in) return make_error("cannot read the configuration file " + config->second);
      auto file = po::parse_config_file(in, desc, false);
      for (const auto& option : file.options) {
        if (option.string_key == "config" || option.string_key == "help") {
          return make_error("unrecognised option '" + option.string_key + "' in " + config->second +
                            "\n");
        }
        if (!option.value.empty()) values.emplace(option.string_key, option.value.front());
      }
    }
  } catch (const po::error& e) {
    return make_error(std::string(e.what()) + "\n" + std::string(kUsage));
  }

  if (help) {
    std::ostringstream text;
    text << kUsage << "\n" << desc;
    command.kind = RelayCommand::Kind::kHelp;
    command.help = text.str();
    return command;
  }
  for (const Key& key : keys()) {
    auto it = values.find(key.name);
    if (it == values.end() || !key.set) continue;
    if (!key.set(it->second, command.server)) {
      return make_error(std::string("bad value for --") + key.name + ": " + it->second);
    }
  }
  if (auto nats = apply_nats(values, command.server); !nats) return make_error(nats.error());

  if (words.empty()) return command;
  if (words[0] == "revoke" && words.size() == 2) {
    command.kind = RelayCommand::Kind::kRevoke;
    command.user = words[1];
    return command;
  }
  if (words[0] == "backup" && words.size() == 2) {
    command.kind = RelayCommand::Kind::kBackup;
    command.backup_to = words[1];
    return command;
  }
  return make_error("unexpected argument " + words[0] + "\n" + std::string(kUsage));
}

void hide_nats_password(int argc, char** argv, const ServerOptions& options) {
  if (!options.nats || options.nats->password.empty()) return;
  const std::string& secret = options.nats->password;
  auto names_nats = [](const char* arg) { return std::string_view(arg).starts_with("--nats"); };
  for (int i = 1; i < argc; ++i) {
    // The option's own word (--nats-password=X, a URL after --nats=) or the word after it.
    if (!names_nats(argv[i]) && !names_nats(argv[i - 1])) continue;
    std::string_view arg(argv[i]);
    for (auto at = arg.find(secret); at != std::string_view::npos;
         at = arg.find(secret, at + secret.size())) {
      std::fill_n(argv[i] + at, secret.size(), '*');
    }
  }
}

}  // namespace corvane::relay
