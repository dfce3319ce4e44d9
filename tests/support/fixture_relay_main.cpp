// corvane-fixture-relay: the test relay as a process, driven through stdin and reporting on
// stdout, for the shell's, the page's and the end-to-end tests.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "support/fixture_relay.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: corvane-fixture-relay --cert-dir DIR [--port N] [--username NAME] "
               "[--token TOKEN]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::testing::FixtureRelay::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--cert-dir") {
      options.cert_dir = value;
    } else if (arg == "--port") {
      try {
        options.port = static_cast<std::uint16_t>(std::stoul(value));
      } catch (...) {
        return usage();
      }
    } else if (arg == "--username") {
      options.username = value;
    } else if (arg == "--token") {
      options.token = value;
    } else {
      return usage();
    }
  }
  if (options.cert_dir.empty()) return usage();

  std::mutex out;
  options.on_event = [&out](const std::string& line) {
    const std::lock_guard lock(out);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  corvane::testing::FixtureRelay relay(options);
  if (!relay.ok()) {
    std::fprintf(stderr, "corvane-fixture-relay: cannot start (certificates or port)\n");
    return 1;
  }
  {
    const std::lock_guard lock(out);
    std::fprintf(stdout, "READY %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") break;
    if (line.empty()) continue;
    if (!relay.command(line)) std::fprintf(stderr, "unknown command: %s\n", line.c_str());
  }
  return 0;
}
