#include "tools/offload.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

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
  const std::function<ToolOutcome()>* job_ptr = &job;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(ToolOutcome)>(
      [&pool, job_ptr](auto handler) {
        boost::asio::post(pool, [job_ptr, handler = std::move(handler)]() mutable {
          ToolOutcome outcome = run_guarded(*job_ptr);
          auto home = boost::asio::get_associated_executor(handler);
          boost::asio::dispatch(
              home, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
              });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace corvane::tools
