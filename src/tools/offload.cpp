#include "tools/offload.h"

#include <exception>
#include <string>

#include "tools/blocking.h"

namespace corvane::tools {
namespace {

ToolOutcome run_guarded(const std::function<ToolOutcome()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return ToolOutcome::failure(std::string("background task failed: ") + e.what());
  } catch (...) {
    return ToolOutcome::failure("background task failed");
  }
}

}  // namespace

boost::asio::awaitable<ToolOutcome> run_on_pool(const boost::asio::any_io_executor& pool,
                                                const std::function<ToolOutcome()>& job) {
  if (!pool) co_return run_guarded(job);
  const std::function<ToolOutcome()>* const job_ptr = &job;
  ToolOutcome outcome;
  ToolOutcome* const out = &outcome;
  co_await hop_to_pool(pool, [job_ptr, out] { *out = run_guarded(*job_ptr); });
  co_return outcome;
}

}  // namespace corvane::tools
