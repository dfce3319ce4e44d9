#include "app/runtime.h"

#include <chrono>

namespace corvane::app {
namespace {

constexpr std::chrono::microseconds kSpin{50};

}  // namespace

Runtime::Runtime()
    : work_(boost::asio::make_work_guard(io_)),
      connection_work_(boost::asio::make_work_guard(connection_io_)),
      pool_work_(boost::asio::make_work_guard(pool_)) {
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  threads_.emplace_back([this] { run_spinning(connection_io_, kSpin); });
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

void run_spinning(boost::asio::io_context& io, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  while (io.run_one() > 0) {
    auto last = Clock::now();
    while (!io.stopped()) {
      if (io.poll() > 0) {
        last = Clock::now();
      } else if (Clock::now() - last >= spin) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  }
}

}  // namespace corvane::app
