#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// What a tool reports when its job on the blocking pool could not complete.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// The one way onto the blocking pool. Runs job() on the context's pool and resumes the calling
// coroutine on its own executor with the result; the calling (io) thread is free meanwhile.
// Empty when the job could not complete: no pool in the context (the job never runs inline,
// where it would block the connection), or the job threw (std::bad_alloc on a huge read).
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
        } catch (...) {
          co_return std::nullopt;
        }
      },
      boost::asio::use_awaitable);
}

// run_blocking for a job that makes the tool's whole outcome.
template <typename Job>
boost::asio::awaitable<ToolOutcome> run_blocking_tool(const ToolContext& context, Job job) {
  std::optional<ToolOutcome> outcome = co_await run_blocking(context, job);
  if (!outcome) co_return ToolOutcome::failure(std::string(kBackgroundTaskFailed));
  co_return std::move(*outcome);
}

}  // namespace corvane::tools
