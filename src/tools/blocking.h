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
//
// job is copied into the spawned coroutine. GCC 12 copies closures with non-trivial captures
// into coroutine frames bytewise (a double free under ASan), so give it a closure that only
// holds references or pointers into the caller's frame, which stays alive until job has run.
template <typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_blocking(
    const ToolContext& context, Job job) {
  using Value = std::invoke_result_t<Job&>;
  static_assert(
      std::is_trivially_copy_constructible_v<Job> && std::is_trivially_destructible_v<Job>,
      "capture references into the calling frame, not owned values");
  if (!context.blocking) {
    return []() -> boost::asio::awaitable<std::optional<Value>> { co_return std::nullopt; }();
  }
  return boost::asio::co_spawn(
      context.blocking,
      [job = std::move(job)]() mutable -> boost::asio::awaitable<std::optional<Value>> {
        try {
          co_return std::optional<Value>(job());
        } catch (const std::exception&) {
          co_return std::nullopt;
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace corvane::tools
