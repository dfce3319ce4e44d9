#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A dbus-daemon of its own and one stand-in service (a Python script) on it, both ended on
// destruction.
class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the daemon and `/usr/bin/python3 script address args...`, then waits (bounded) until
  // ready() holds. False when the daemon did not start or ready() never held.
  bool start(const std::string& script, const std::vector<std::string>& args,
             const std::function<bool(const std::string& address)>& ready) {
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return false;
    char line[512];
    if (std::fgets(line, sizeof(line), out) == nullptr) {
      pclose(out);
      return false;
    }
    address_ = line;
    address_.erase(address_.find_last_not_of('\n') + 1);
    if (std::fgets(line, sizeof(line), out) != nullptr) daemon_pid_ = std::stoi(line);
    pclose(out);

    std::vector<std::string> argv = {"python3", script, address_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    service_pid_ = fork();
    if (service_pid_ == 0) {
      execv("/usr/bin/python3", raw.data());
      _exit(127);
    }
    for (int i = 0; i < 250; ++i) {
      if (ready(address_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void stop() {
    if (service_pid_ > 0) {
      kill(service_pid_, SIGTERM);
      waitpid(service_pid_, nullptr, 0);
      service_pid_ = -1;
    }
    if (daemon_pid_ > 0) {
      kill(daemon_pid_, SIGTERM);
      daemon_pid_ = -1;
    }
  }

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int daemon_pid_ = -1;
  pid_t service_pid_ = -1;
};

}  // namespace corvane::testing
