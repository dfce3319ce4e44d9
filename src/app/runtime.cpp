#include "app/runtime.h"

#include <chrono>

#include "tools/blocking.h"

namespace corvane::app {
namespace {

constexpr std::chrono::microseconds kSpin{50};
// While one of its jobs is on the pool, the connection's thread stays awake for the answer this
// much longer: a small file read comes back well within it, a long job lets it sleep.
constexpr std::chrono::microseconds kAwaitedSpin{500};

}  // namespace

Runtime::Runtime()
    : work_(boost::asio::make_work_guard(io_)),
      connection_work_(boost::asio::make_work_guard(connection_io_)),
      pool_work_(boost::asio::make_work_guard(pool_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  threads_.emplace_back(
      [this] { run_spinning(connection_io_, kSpin, &tools::hops_in_flight(), kAwaitedSpin); });
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { run_spinning(pool_, kSpin); });
}

Runtime::~Runtime() {
  work_.reset();
  connection_work_.reset();
  pool_work_.reset();
  io_.stop();
  connection_io_.stop();
  pool_.stop();
  for (auto& thread : threads_) thread.join();
}

void run_spinning(boost::asio::io_context& io, std::chrono::microseconds spin,
                  const std::atomic<int>* awaited, std::chrono::microseconds awaited_spin) {
  using Clock = std::chrono::steady_clock;
  while (io.run_one() > 0) {
    auto last = Clock::now();
    while (!io.stopped()) {
      if (io.poll() > 0) {
        last = Clock::now();
        continue;
      }
      const auto idle = Clock::now() - last;
      const bool expecting = awaited != nullptr && awaited->load(std::memory_order_relaxed) > 0;
      if (idle >= (expecting ? awaited_spin : spin)) break;
      std::this_thread::yield();
    }
  }
}

}  // namespace corvane::app
