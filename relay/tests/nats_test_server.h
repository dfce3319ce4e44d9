#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/cluster/nats_client.h"
#include "support/eventually.h"
#include "support/temp_home.h"

extern char** environ;

namespace corvane::relay::cluster {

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
  // Stops the server like a network cut that drops packets, and returns once every one of its
  // threads has stopped: kill only queues the signal, and a thread still running could answer
  // a request sent just after it.
  bool freeze() const {
    if (kill(pid, SIGSTOP) != 0) return false;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 1000; ++i) {
      bool all_stopped = true;
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto end_of_name = line.rfind(')');
        if (end_of_name == std::string::npos || end_of_name + 2 >= line.size() ||
            line[end_of_name + 2] != 'T') {
          all_stopped = false;
          break;
        }
      }
      if (!ec && all_stopped) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  void thaw() const { kill(pid, SIGCONT); }

  std::string url(const char* credentials = "relay:pw@") const {
    return std::string("nats://") + credentials + "127.0.0.1:" + std::to_string(port);
  }
  // Connects, retrying while the server starts.
  Result<std::unique_ptr<NatsClient>> connect(const std::string& urls) const {
    auto settings = parse_nats_urls(urls);
    if (!settings) return make_error(settings.error());
    return connect(std::move(settings.value()));
  }
  Result<std::unique_ptr<NatsClient>> connect(NatsSettings settings) const {
    settings.connect_timeout = std::chrono::milliseconds(500);
    for (int attempt = 0;; ++attempt) {
      auto client = NatsClient::connect(settings);
      if (client || attempt == 100) return client;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  corvane::testing::TempHome home;
  int port = 0;
  pid_t pid = 0;
  bool started = false;
};

inline bool have_nats_server() {
  return std::system("command -v nats-server >/dev/null 2>&1") == 0;
}

using corvane::testing::eventually;

// libnats frees what its threads still hold only when the process tells it to; without this,
// a message on its way to a closed subscription shows up as a leak at exit.
class ReleaseNatsAtExit : public ::testing::Environment {
 public:
  void TearDown() override { release_nats_library(std::chrono::seconds(5)); }
};
inline ::testing::Environment* const kReleaseNatsAtExit =
    ::testing::AddGlobalTestEnvironment(new ReleaseNatsAtExit);

}  // namespace corvane::relay::cluster
