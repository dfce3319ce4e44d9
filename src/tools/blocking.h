#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "tools/tool_context.h"

namespace corvane::tools {

// Runs job() on the pool for blocking work and resumes the calling coroutine on its own
// executor with the result; the calling (io) thread is free meanwhile. Empty when the job
// could not complete: no pool in the context, or the job threw (std::bad_alloc on a huge read).
template <typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_blocking(
    const ToolContext& context, Job job) {
  using Value = std::invoke_result_t<Job&>;
  if (!context.blocking) co_return std::nullopt;
  try {
    // The job object lives in the spawned coroutine's frame until it has run.
    co_return co_await boost::asio::co_spawn(
        context.blocking,
        [job = std::move(job)]() mutable -> boost::asio::awaitable<std::optional<Value>> {
          co_return std::optional<Value>(job());
        },
        boost::asio::use_awaitable);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace corvane::tools
