#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace corvane::app {

// The asynchronous runtime: an io_context run by two worker threads (asynchronous page
// commands), one run by a thread of its own for the relay connection, and a pool for blocking
// work (file I/O, synthetic input). Destruction stops them all and joins every thread;
// unfinished tasks are destroyed unresumed.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // The connection's own thread: a request, its hop to the pool and its answer stay on one
  // thread instead of bouncing between two that wake each other for every handler.
  boost::asio::any_io_executor connection_executor() { return connection_io_.get_executor(); }
  boost::asio::any_io_executor blocking() { return pool_.get_executor(); }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  boost::asio::io_context io_;
  boost::asio::io_context connection_io_{1};
  std::optional<WorkGuard> work_;
  std::optional<WorkGuard> connection_work_;
  // Two threads for blocking work; an io_context so that its threads can spin as well.
  boost::asio::io_context pool_;
  std::optional<WorkGuard> pool_work_;
  std::vector<std::thread> threads_;
};

// Runs io's handlers until it is stopped. After a handler has run, the thread keeps polling for
// up to `spin` before it blocks again: what a request sets off (a pool job's completion, the
// next frame of a busy peer) usually arrives within that time, and is then picked up without
// the thread being put to sleep and woken, which costs more than the work on a small request.
// While `awaited` (if given) counts answers on their way back to this thread, it keeps polling
// for up to `awaited_spin` instead. An idle context blocks; the spin costs CPU only right after
// activity.
void run_spinning(boost::asio::io_context& io, std::chrono::microseconds spin,
                  const std::atomic<int>* awaited = nullptr,
                  std::chrono::microseconds awaited_spin = {});

}  // namespace corvane::app
