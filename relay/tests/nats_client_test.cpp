#include "relay/cluster/nats_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/temp_home.h"

extern char** environ;

namespace corvane::relay::cluster {
namespace {

TEST(NatsUrls, ParsesListsAndRejectsWhatIsNoServerAddress) {
  struct Case {
    const char* list;
    std::vector<std::string> urls;  // empty: an error is expected
    const char* user;
    const char* error;
  };
  const Case cases[] = {
      {"nats://10.0.0.1:4222", {"nats://10.0.0.1:4222"}, "", ""},
      {"nats://relay:s3:cr@t@a:4222,nats://relay:s3:cr@t@b:4222",
       {"nats://a:4222", "nats://b:4222"},
       "relay",
       ""},
      {"tls://relay:pw@nats.example:4443", {"tls://nats.example:4443"}, "relay", ""},
      {"nats://a:4222,nats://relay:pw@b:4222", {"nats://a:4222", "nats://b:4222"}, "relay", ""},
      {"", {}, "", "--nats: no URL given"},
      {"http://a:4222",
       {},
       "",
       "--nats: not a NATS URL (nats://[user:password@]host:port): http://a:4222"},
      {"nats://a", {}, "", "--nats: not a NATS URL (nats://[user:password@]host:port): nats://a"},
      {"nats://a:42x2",
       {},
       "",
       "--nats: not a NATS URL (nats://[user:password@]host:port): nats://a:42x2"},
      {"nats://relay:secret@a",
       {},
       "",
       "--nats: not a NATS URL (nats://[user:password@]host:port): (hidden)"},
      {"nats://u:one@a:1,nats://u:two@b:1", {}, "", "--nats: the URLs name different credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = parse_nats_urls(c.list);
    if (c.urls.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->urls, c.urls);
    EXPECT_EQ(parsed->user, c.user);
  }
  auto parsed = parse_nats_urls("nats://relay:s3cret@a:4222,nats://b:4222");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->password, "s3cret");
  EXPECT_EQ(redacted_urls(*parsed), "nats://relay:***@a:4222,nats://relay:***@b:4222");
}

// A single JetStream nats-server on loopback that needs a password.
class NatsServer {
 public:
  NatsServer() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    close(fd);
    const std::string port_text = std::to_string(port);
    const std::string store = (home.path() / "js").string();
    const std::string log = (home.path() / "nats.log").string();
    std::vector<std::string> args = {"nats-server", "-js",    "-a",    "127.0.0.1", "-p",
                                     port_text,     "--user", "relay", "--pass",    "pw",
                                     "-sd",         store,    "-l",    log};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started = posix_spawnp(&pid, "nats-server", nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~NatsServer() {
    if (started) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::string url(const char* credentials = "relay:pw@") const {
    return std::string("nats://") + credentials + "127.0.0.1:" + std::to_string(port);
  }
  // Connects, retrying while the server starts.
  Result<std::unique_ptr<NatsClient>> connect(const std::string& urls) const {
    auto settings = parse_nats_urls(urls);
    if (!settings) return make_error(settings.error());
    settings->connect_timeout = std::chrono::milliseconds(500);
    for (int attempt = 0;; ++attempt) {
      auto client = NatsClient::connect(*settings);
      if (client || attempt == 100) return client;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  corvane::testing::TempHome home;
  int port = 0;
  pid_t pid = 0;
  bool started = false;
};

bool have_nats_server() { return std::system("command -v nats-server >/dev/null 2>&1") == 0; }

TEST(NatsClient, RefusesWrongCredentialsWithoutNamingThePassword) {
  if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer server;
  ASSERT_TRUE(server.connect(server.url()).ok());  // the server is up
  auto settings = parse_nats_urls(server.url("relay:wrong-pw@"));
  ASSERT_TRUE(settings.ok());
  auto client = NatsClient::connect(*settings);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().find("wrong-pw"), std::string::npos) << client.error();
  EXPECT_EQ(client.error().rfind("NATS: cannot connect to nats://relay:***@127.0.0.1:", 0), 0u)
      << client.error();
}

TEST(KvBucket, StoresCreatesOnceAndDeletes) {
  if (!have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer server;
  auto client = server.connect(server.url());
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE((*client)->connected());
  auto bucket = KvBucket::open(**client, {.name = "devices", .replicas = 1});
  ASSERT_TRUE(bucket.ok()) << bucket.error();
  auto& kv = **bucket;

  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(kv.create("k1", binary).ok());
  auto again = kv.create("k1", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "exists");
  auto value = kv.get("k1");
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(value->value_or("-"), binary);

  ASSERT_TRUE(kv.put("k1", "v2").ok());
  EXPECT_EQ(kv.get("k1")->value_or("-"), "v2");
  EXPECT_FALSE(kv.get("never")->has_value());

  ASSERT_TRUE(kv.remove("k1").ok());
  EXPECT_FALSE(kv.get("k1")->has_value());
  EXPECT_TRUE(kv.create("k1", "reborn").ok()) << "a deleted key may be created anew";

  // A second node binds the same bucket and sees what the first stored.
  auto other = server.connect(server.url());
  ASSERT_TRUE(other.ok());
  auto same = KvBucket::open(**other, {.name = "devices", .replicas = 1});
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ((*same)->get("k1")->value_or("-"), "reborn");
}

}  // namespace
}  // namespace corvane::relay::cluster
