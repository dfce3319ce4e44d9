#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::tools {

// What a tool reports when its job on the blocking pool could not complete.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// Hops to the pool whose hand-back has not yet been posted: a thread that expects one may stay
// awake for it instead of sleeping and being woken a moment later.
inline std::atomic<int>& hops_in_flight() {
  static std::atomic<int> count{0};
  return count;
}

// Runs step() on `pool` and resumes the awaiting coroutine on its own executor afterwards: one
// post to the pool and one back, nothing else. step writes its results into the caller's
// frame; the hand-back through the executor's queue orders those writes before the resumption
// reads them. The caller's executor counts as busy until the hand-back has left the pool
// thread, so that its context cannot be destroyed while the pool still signals it. step must
// not throw.
template <typename Step>
boost::asio::awaitable<void> hop_to_pool(const boost::asio::any_io_executor& pool, Step step) {
  static_assert(
      std::is_trivially_copy_constructible_v<Step> && std::is_trivially_destructible_v<Step>,
      "capture references into the calling frame, not owned values");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&pool, step](auto handler) {
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        hops_in_flight().fetch_add(1, std::memory_order_relaxed);
        boost::asio::post(pool,
                          [step, home = std::move(home), handler = std::move(handler)]() mutable {
                            step();
                            boost::asio::dispatch(home, std::move(handler));
                            hops_in_flight().fetch_sub(1, std::memory_order_relaxed);
                          });
      },
      boost::asio::use_awaitable);
}

// The one way onto the blocking pool. Runs job() on the context's pool and resumes the calling
// coroutine on its own executor with the result; the calling (io) thread is free meanwhile.
// Empty when the job could not complete: no pool in the context (the job never runs inline,
// where it would block the connection), or the job threw (std::bad_alloc on a huge read).
//
// job is copied into this coroutine's frame. GCC 12 copies closures with non-trivial captures
// into coroutine frames bytewise (a double free under ASan), so give it a closure that only
// holds references or pointers into the caller's frame, which stays alive until job has run.
template <typename Job>
boost::asio::awaitable<std::optional<std::invoke_result_t<Job&>>> run_blocking(
    const ToolContext& context, Job job) {
  using Value = std::invoke_result_t<Job&>;
  static_assert(
      std::is_trivially_copy_constructible_v<Job> && std::is_trivially_destructible_v<Job>,
      "capture references into the calling frame, not owned values");
  std::optional<Value> result;
  if (!context.blocking) co_return result;
  const Job* const queued = &job;
  std::optional<Value>* const out = &result;
  co_await hop_to_pool(context.blocking, [queued, out] {
    try {
      out->emplace((*queued)());
    } catch (...) {
      out->reset();
    }
  });
  co_return result;
}

// run_blocking for a job that makes the tool's whole outcome.
template <typename Job>
boost::asio::awaitable<ToolOutcome> run_blocking_tool(const ToolContext& context, Job job) {
  std::optional<ToolOutcome> outcome = co_await run_blocking(context, job);
  if (!outcome) co_return ToolOutcome::failure(std::string(kBackgroundTaskFailed));
  co_return std::move(*outcome);
}

}  // namespace corvane::tools
