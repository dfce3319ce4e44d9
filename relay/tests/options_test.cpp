#include "relay/ops/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_home.h"

namespace corvane::relay {
namespace {

Result<RelayCommand> parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"corvane-relay"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_relay_command(static_cast<int>(argv.size()), argv.data(), "/default/devices.db");
}

double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RelayOptions, FlagsAndTheConfigurationFileSetTheSameKeys) {
  corvane::testing::TempHome home;
  auto config = home.path() / "relay.conf";
  corvane::testing::write_file_bytes(config,
                                     "# a comment\n"
                                     "listen = [::]:443\n"
                                     "host = relay.example.org\n"
                                     "request-timeout = 12.5\n"
                                     "register-per-minute = 7\n"
                                     "max-connections-per-address = 64\n"
                                     "max-connections = 9000\n"
                                     "cert = /etc/relay/cert.pem\n");
  auto from_file = parse({"--config", config.string()});
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(from_file->kind, RelayCommand::Kind::kServe);
  EXPECT_EQ(from_file->server.listen_address, "::");
  EXPECT_EQ(from_file->server.listen_port, 443);
  EXPECT_EQ(from_file->server.host, "relay.example.org");
  EXPECT_EQ(seconds_of(from_file->server.request_timeout), 12.5);
  EXPECT_EQ(from_file->server.register_per_minute, 7);
  EXPECT_EQ(from_file->server.max_connections_per_address, 64u);
  EXPECT_EQ(from_file->server.max_connections, 9000u);
  EXPECT_EQ(from_file->server.cert_file, std::filesystem::path("/etc/relay/cert.pem"));
  EXPECT_EQ(from_file->server.data, std::filesystem::path("/default/devices.db"));

  // The command line wins over the file, key by key.
  auto both = parse({"--host", "other.example", "--config", config.string(), "--data", "/x.db"});
  ASSERT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both->server.host, "other.example");
  EXPECT_EQ(both->server.listen_port, 443);
  EXPECT_EQ(both->server.data, std::filesystem::path("/x.db"));
  auto caps = parse({"--config", config.string(), "--max-connections", "0"});
  ASSERT_TRUE(caps.ok()) << caps.error();
  EXPECT_EQ(caps->server.max_connections, 0u);
  EXPECT_EQ(caps->server.max_connections_per_address, 64u);

  // Scripts add to a base command line: the last occurrence counts.
  auto twice = parse({"--register-burst", "10", "--register-burst", "1000"});
  ASSERT_TRUE(twice.ok()) << twice.error();
  EXPECT_EQ(twice->server.register_burst, 1000);

  auto defaults = parse({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->server.listen_address, "127.0.0.1");
  EXPECT_EQ(defaults->server.listen_port, 8443);
  EXPECT_EQ(seconds_of(defaults->server.ping_interval), 30);
  EXPECT_TRUE(defaults->server.metrics);
  EXPECT_EQ(defaults->server.metrics_address, "127.0.0.1");
  EXPECT_EQ(defaults->server.metrics_port, 9464);
  EXPECT_TRUE(defaults->server.proxy_from.empty());
  EXPECT_EQ(defaults->server.max_connections_per_address, 512u);
  EXPECT_EQ(defaults->server.max_connections, 0u);

  EXPECT_TRUE(defaults->server.allowed_origins.empty());

  auto ops = parse({"--metrics-listen", "off", "--proxy-from", "10.0.0.0/8,2001:db8::/32",
                    "--allowed-origins", "https://App.example/,http://localhost:3000"});
  ASSERT_TRUE(ops.ok()) << ops.error();
  EXPECT_EQ(ops->server.allowed_origins,
            (std::vector<std::string>{"https://app.example", "http://localhost:3000"}));
  EXPECT_FALSE(ops->server.metrics);
  ASSERT_EQ(ops->server.proxy_from.size(), 2u);
  EXPECT_EQ(ops->server.proxy_from[1].prefix, 32u);
}

TEST(RelayOptions, ThePackagedConfigurationReadsAsItIsAndWithEveryExampleSwitchedOn) {
  const std::filesystem::path packaged =
      std::filesystem::path(CORVANE_RELAY_PACKAGING_DIR) / "corvane-relay.conf";
  auto as_shipped = parse({"--config", packaged.string()});
  ASSERT_TRUE(as_shipped.ok()) << as_shipped.error();
  EXPECT_EQ(as_shipped->server.listen_address, "0.0.0.0");
  EXPECT_EQ(as_shipped->server.listen_port, 443);
  EXPECT_EQ(as_shipped->server.data, std::filesystem::path("/var/lib/corvane-relay/devices.db"));

  // Every commented example is a key with a valid value.
  std::string text = corvane::testing::read_file_bytes(packaged);
  std::string all_on;
  int examples = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ' &&
        line.find(" = ") != std::string::npos) {
      line.erase(0, 1);
      ++examples;
    }
    all_on += line + "\n";
  }
  EXPECT_GE(examples, 10);
  corvane::testing::TempHome home;
  corvane::testing::write_file_bytes(home.path() / "all.conf", all_on);
  auto switched_on = parse({"--config", (home.path() / "all.conf").string()});
  ASSERT_TRUE(switched_on.ok()) << switched_on.error();
  EXPECT_EQ(switched_on->server.host, "relay.example.org");
  EXPECT_EQ(switched_on->server.proxy_from.size(), 1u);
}

TEST(RelayOptions, ClusterModeTakesItsServersCredentialsAndTls) {
  auto single = parse({});
  ASSERT_TRUE(single.ok());
  EXPECT_FALSE(single->server.nats.has_value()) << "a single machine without --nats";

  auto in_url = parse({"--nats", "tls://relay:s3cret@10.0.0.1:4222,tls://10.0.0.2:4222",
                       "--nats-ca", "/etc/ca.pem", "--nats-replicas", "1"});
  ASSERT_TRUE(in_url.ok()) << in_url.error();
  ASSERT_TRUE(in_url->server.nats.has_value());
  const auto& nats = *in_url->server.nats;
  EXPECT_EQ(nats.urls, (std::vector<std::string>{"tls://10.0.0.1:4222", "tls://10.0.0.2:4222"}));
  EXPECT_EQ(nats.user, "relay");
  EXPECT_EQ(nats.password, "s3cret");
  EXPECT_EQ(nats.ca_file, std::filesystem::path("/etc/ca.pem"));
  EXPECT_EQ(in_url->server.nats_replicas, 1);

  // The password from the configuration file, out of sight of ps.
  corvane::testing::TempHome home;
  auto config = home.path() / "node.conf";
  corvane::testing::write_file_bytes(config,
                                     "nats = nats://10.0.0.1:4222\n"
                                     "nats-user = relay\n"
                                     "nats-password = from-file\n"
                                     "nats-cert = /etc/node.pem\n"
                                     "nats-key = /etc/node.key\n");
  auto from_file = parse({"--config", config.string()});
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  ASSERT_TRUE(from_file->server.nats.has_value());
  EXPECT_EQ(from_file->server.nats->user, "relay");
  EXPECT_EQ(from_file->server.nats->password, "from-file");
  EXPECT_EQ(from_file->server.nats->cert_file, std::filesystem::path("/etc/node.pem"));
  EXPECT_EQ(from_file->server.nats->key_file, std::filesystem::path("/etc/node.key"));
  EXPECT_EQ(from_file->server.nats_replicas, 3);

  // The password from a file of its own, as the README recommends.
  auto secret = home.path() / "nats-password";
  corvane::testing::write_file_bytes(secret, "fr0m-f1le\r\nignored\n");
  auto password_file = parse({"--nats", "nats://10.0.0.1:4222", "--nats-user", "relay",
                              "--nats-password-file", secret.string()});
  ASSERT_TRUE(password_file.ok()) << password_file.error();
  EXPECT_EQ(password_file->server.nats->password, "fr0m-f1le");

  // No error text shows a password, whichever key is wrong.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--nats", "nats://relay:s3cret@a"},
           {"--nats", "nats://relay:s3cret@a:1", "--nats-user", "u", "--nats-password", "s3cret"},
           {"--nats-password", "s3cret"}}) {
    auto r = parse(args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("s3cret"), std::string::npos) << r.error();
  }
}

TEST(RelayOptions, HidesACommandLinePasswordFromTheArguments) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"--nats", "nats://relay:s3cret@a:1,tls://relay:s3cret@b:2", "--data", "s3cret"},
       {"--nats", "nats://relay:******@a:1,tls://relay:******@b:2", "--data", "s3cret"}},
      {{"--nats=nats://relay:s3cret@a:1"}, {"--nats=nats://relay:******@a:1"}},
      {{"--nats", "nats://a:1", "--nats-user", "relay", "--nats-password", "s3cret"},
       {"--nats", "nats://a:1", "--nats-user", "relay", "--nats-password", "******"}},
      {{"--nats", "nats://a:1", "--nats-user", "relay", "--nats-password=s3cret"},
       {"--nats", "nats://a:1", "--nats-user", "relay", "--nats-password=******"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"corvane-relay"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    auto parsed = parse_relay_command(static_cast<int>(argv.size()), argv.data(), "/tmp/d.db");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    hide_nats_password(static_cast<int>(argv.size()), argv.data(), parsed->server);
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), c.shown);
    EXPECT_EQ(parsed->server.nats->password, "s3cret");
  }
}

TEST(RelayOptions, Commands) {
  auto revoke = parse({"revoke", "abcdabcdabcdabcd", "--data", "/srv/devices.db"});
  ASSERT_TRUE(revoke.ok()) << revoke.error();
  EXPECT_EQ(revoke->kind, RelayCommand::Kind::kRevoke);
  EXPECT_EQ(revoke->user, "abcdabcdabcdabcd");
  EXPECT_EQ(revoke->server.data, std::filesystem::path("/srv/devices.db"));

  auto backup = parse({"backup", "/tmp/copy.db"});
  ASSERT_TRUE(backup.ok()) << backup.error();
  EXPECT_EQ(backup->kind, RelayCommand::Kind::kBackup);
  EXPECT_EQ(backup->backup_to, std::filesystem::path("/tmp/copy.db"));

  auto help = parse({"--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->kind, RelayCommand::Kind::kHelp);
  EXPECT_NE(help->help.find("--request-timeout SECONDS"), std::string::npos) << help->help;
  EXPECT_NE(help->help.find("corvane-relay revoke USER"), std::string::npos);
}

TEST(RelayOptions, RefusesWhatItCannotUse) {
  corvane::testing::TempHome home;
  auto typo = home.path() / "typo.conf";
  corvane::testing::write_file_bytes(typo, "listne = 0.0.0.0:443\n");
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const Case cases[] = {
      {{"--listen", "8443"}, "bad value for --listen: 8443"},
      {{"--listen", "127.0.0.1:65536"}, "bad value for --listen: 127.0.0.1:65536"},
      {{"--listen", ":443"}, "bad value for --listen: :443"},
      {{"--request-timeout", "0"}, "bad value for --request-timeout: 0"},
      {{"--request-timeout", "1,5"}, "bad value for --request-timeout: 1,5"},
      {{"--register-burst", "-1"}, "bad value for --register-burst: -1"},
      {{"--public-port", "x"}, "bad value for --public-port: x"},
      {{"--max-connections-per-address", "0"}, "bad value for --max-connections-per-address: 0"},
      {{"--max-connections", "-5"}, "bad value for --max-connections: -5"},
      {{"--max-connections", "1e4"}, "bad value for --max-connections: 1e4"},
      {{"--max-sessions-per-user", "0"}, "bad value for --max-sessions-per-user: 0"},
      {{"--nonsense", "1"}, "unrecognised option '--nonsense'"},
      {{"--host"}, "the required argument for option '--host' is missing"},
      {{"--config", (home.path() / "missing.conf").string()},
       "cannot read the configuration file " + (home.path() / "missing.conf").string()},
      {{"--config", typo.string()}, "unrecognised option 'listne'"},
      {{"--proxy-from", "10.0.0.0/8,nope"}, "bad value for --proxy-from: 10.0.0.0/8,nope"},
      {{"--allowed-origins", "https://a.example,*"},
       "bad value for --allowed-origins: https://a.example,*"},
      {{"--metrics-listen", "9464"}, "bad value for --metrics-listen: 9464"},
      {{"--nats", "nats://relay:s3cret@a"},
       "--nats: not a NATS URL (nats://[user:password@]host:port): (hidden)"},
      {{"--nats-user", "relay"}, "--nats-user needs --nats"},
      {{"--nats-replicas", "3"}, "--nats-replicas needs --nats"},
      {{"--nats", "nats://a:4222", "--nats-user", "relay"},
       "--nats-user and --nats-password go together"},
      {{"--nats", "nats://relay:pw@a:4222", "--nats-user", "relay", "--nats-password", "x"},
       "--nats-user and --nats-password: the --nats URLs name credentials"},
      {{"--nats", "nats://a:4222", "--nats-user", "relay", "--nats-password", "x",
        "--nats-password-file", "/p"},
       "--nats-password and --nats-password-file: give one of them"},
      {{"--nats", "nats://a:4222", "--nats-user", "relay", "--nats-password-file",
        (home.path() / "missing").string()},
       "cannot read --nats-password-file " + (home.path() / "missing").string()},
      {{"--nats-password-file", "/p"}, "--nats-password-file needs --nats"},
      {{"--nats", "nats://a:4222", "--nats-cert", "/c.pem"},
       "--nats-cert and --nats-key go together"},
      {{"--nats", "nats://a:4222", "--nats-replicas", "0"}, "bad value for --nats-replicas: 0"},
      {{"--nats", "nats://a:4222", "--nats-replicas", "6"}, "bad value for --nats-replicas: 6"},
      {{"revoke"}, "unexpected argument revoke"},
      {{"serve"}, "unexpected argument serve"},
      {{"backup", "a", "b"}, "unexpected argument backup"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r.ok()) << c.args[0];
    EXPECT_EQ(r.error().substr(0, c.starts.size()), c.starts) << r.error();
  }
}

}  // namespace
}  // namespace corvane::relay
