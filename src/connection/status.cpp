#include "connection/status.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "connection/app_handle.h"

namespace corvane::connection {

namespace asio = boost::asio;

std::string_view tooltip_for_status(std::string_view status) {
  if (status == "connected") return "Corvane \u2014 Connected";
  if (status == "connecting") return "Corvane \u2014 Connecting\u2026";
  return "Corvane \u2014 Disconnected";
}

namespace {

// Completes when the shell calls done, on the awaiting coroutine's own executor.
auto async_set_tooltip(AppHandle& handle, std::string text) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&handle](auto completion, std::string&& tooltip) {
        using Completion = decltype(completion);
        auto executor = asio::get_associated_executor(completion);
        auto shared = std::make_shared<Completion>(std::move(completion));
        handle.set_tray_tooltip(std::move(tooltip), [shared, executor]() mutable {
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        });
      },
      asio::use_awaitable, std::move(text));
}

}  // namespace

asio::awaitable<void> emit_status(AppHandle& handle, std::string_view status) {
  try {
    handle.emit_event("connection-status", Json(std::string(status)));
  } catch (...) {
    // Delivery failures are ignored.
  }
  co_await async_set_tooltip(handle, std::string(tooltip_for_status(status)));
}

}  // namespace corvane::connection
