#include "connection/turn_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace corvane::connection {

namespace asio = boost::asio;

asio::awaitable<bool> TurnQueue::acquire() {
  if (!held_) {
    held_ = true;
    co_return true;
  }
  auto waiter = std::make_shared<Waiter>(asio::steady_timer(co_await asio::this_coro::executor,
                                                            asio::steady_timer::time_point::max()));
  waiters_.push_back(waiter);
  try {
    auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  } catch (...) {
    // A coroutine already cancelled is refused the wait itself.
  }
  // Granted wins over a cancellation that came at the same time: the caller then holds the turn
  // and releases it as usual.
  if (waiter->granted) co_return true;
  std::erase(waiters_, waiter);
  co_return false;
}

void TurnQueue::release() {
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace corvane::connection
