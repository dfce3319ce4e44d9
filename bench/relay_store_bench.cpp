// The registration database at scale: with 100,000 registrations, how long a start takes (open,
// integrity check, every row into memory), and how long one registration waits for its durable
// commit while the traffic of 1,000 requests a second reaches the store (a token lookup per
// request, and the tools/list result written for one request in ten).
//
//   relay_store_bench [DIR] [REGISTRATIONS]
//
// Prints "start_ms", "register_p50_ms", "register_p99_ms" and "register_max_ms", and beside them
// "fsync_p50_ms" and "fsync_p99_ms" of a bare 4 KiB write and fsync in the same folder: a
// durable registration cannot be answered faster than the disk syncs.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "relay/storage/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::relay::NewRegistration;
using corvane::relay::SqliteRegistry;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  int count = argc > 2 ? std::stoi(argv[2]) : 100000;
  auto path = dir / "relay-store-bench" / "devices.db";
  std::filesystem::remove_all(path.parent_path());

  std::vector<NewRegistration> made(static_cast<std::size_t>(count));
  {
    auto store = SqliteRegistry::open(path, {});
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      return 1;
    }
    std::atomic<int> left{count};
    std::promise<void> all;
    for (int i = 0; i < count; ++i) {
      (*store)->register_device("bench-" + std::to_string(i),
                                [&, i](corvane::Result<NewRegistration> r) {
                                  if (r) made[static_cast<std::size_t>(i)] = *r;
                                  if (--left == 0) all.set_value();
                                });
    }
    all.get_future().wait();
  }

  double start_ms = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t = Clock::now();
    auto store = SqliteRegistry::open(path, {});
    double took = ms_since(t);
    if (!store || (*store)->size() != static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "reopen failed\n");
      return 1;
    }
    start_ms = std::min(start_ms, took);
  }

  auto opened = SqliteRegistry::open(path, {});
  if (!opened) return 1;
  SqliteRegistry& store = **opened;
  std::atomic<bool> stop{false};
  // 1,000 requests a second: each looks up a device by token; one in ten brings a tools/list
  // answer to keep.
  std::thread traffic([&] {
    auto next = Clock::now();
    for (std::size_t n = 0; !stop; ++n) {
      const auto& r = made[n % made.size()];
      if (!store.find_by_token(r.token)) std::fprintf(stderr, "lookup failed\n");
      if (n % 10 == 0) store.remember_tools(r.username, R"({"tools":[{"name":"screenshot"}]})");
      next += std::chrono::microseconds(1000);
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> waits;
  for (int i = 0; i < 1000; ++i) {
    std::promise<void> done;
    auto t = Clock::now();
    store.register_device("new-" + std::to_string(i),
                          [&](corvane::Result<NewRegistration>) { done.set_value(); });
    done.get_future().wait();
    waits.push_back(ms_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  traffic.join();
  std::sort(waits.begin(), waits.end());

  std::vector<double> syncs;
  {
    auto probe = path.parent_path() / "fsync-probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string page(4096, 'x');
    for (int i = 0; fd >= 0 && i < 1000; ++i) {
      if (::write(fd, page.data(), page.size()) < 0) break;
      auto t = Clock::now();
      ::fsync(fd);
      syncs.push_back(ms_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd >= 0) ::close(fd);
  }
  std::sort(syncs.begin(), syncs.end());
  if (syncs.empty()) syncs.push_back(0);
  std::printf(
      "registrations %d\nstart_ms %.1f\nregister_p50_ms %.2f\nregister_p99_ms %.2f\n"
      "register_max_ms %.2f\nfsync_p50_ms %.2f\nfsync_p99_ms %.2f\n",
      count, start_ms, waits[waits.size() / 2], waits[waits.size() * 99 / 100], waits.back(),
      syncs[syncs.size() / 2], syncs[syncs.size() * 99 / 100]);
  opened = corvane::make_error("closed");
  std::filesystem::remove_all(path.parent_path());
  return 0;
}
