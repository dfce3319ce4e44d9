#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>

namespace corvane::connection {

// One holder at a time among the coroutines of one strand, the others waiting in arrival order.
// Not thread-safe: every call comes from that strand. A waiter that is cancelled leaves the
// queue without the turn.
class TurnQueue {
 public:
  // True once the turn is held; false when the wait was cancelled first (nothing is held then).
  boost::asio::awaitable<bool> acquire();
  // Hands the turn to the next waiter, or frees it.
  void release();

  // Holds a turn that acquire gave, until it is destroyed.
  class Held {
   public:
    explicit Held(TurnQueue* queue) : queue_(queue) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (queue_ != nullptr) queue_->release();
    }

   private:
    TurnQueue* queue_;
  };

 private:
  struct Waiter {
    explicit Waiter(boost::asio::steady_timer t) : timer(std::move(t)) {}
    boost::asio::steady_timer timer;
    bool granted = false;
  };
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane::connection
