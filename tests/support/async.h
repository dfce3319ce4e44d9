#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "tools/tool_context.h"

namespace corvane::testing {

// Runs coroutines to completion on a private io_context (the calling thread plays the io
// thread) with a real pool for blocking work behind context().blocking.
class AsyncRunner {
 public:
  AsyncRunner() : pool_(2) { context_.blocking = pool_.get_executor(); }
  ~AsyncRunner() { pool_.join(); }
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;

  tools::ToolContext& context() { return context_; }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result = std::move(value);
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

 private:
  boost::asio::thread_pool pool_;
  tools::ToolContext context_;
};

// One-shot form for tests that need no context of their own.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  AsyncRunner runner;
  return runner.run(std::move(task));
}

}  // namespace corvane::testing
