#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "tools/tool_outcome.h"

namespace corvane::tools {

// Runs job on `pool` (the blocking pool) and resumes the awaiting coroutine on its own executor
// with the job's outcome; without a pool the job runs inline. Both arguments are references that
// must stay valid until the await completes: callers keep them in their own coroutine frame.
// (By-value arguments of class type to coroutines are avoided: GCC 12 may destroy them twice.)
boost::asio::awaitable<ToolOutcome> run_on_pool(const boost::asio::any_io_executor& pool,
                                                const std::function<ToolOutcome()>& job);

}  // namespace corvane::tools
