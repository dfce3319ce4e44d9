#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace corvane::connection {

// The loop's side of "Try now", used only on the loop's strand: a poke sets poked and cancels
// timer. The loop clears poked before each wait, so a poke that lands between that and the
// start of the wait still ends it, and one from an earlier wait never cuts a later one short.
struct RetryWake {
  explicit RetryWake(const boost::asio::any_io_executor& executor)
      : timer(executor, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::steady_timer timer;
  bool poked = false;
};

// The window's "Try now": ends the wait between two connection attempts of the live connection
// task at once. The wake timer stays the task's own: it is cancelled on the task's strand, so a
// poke can never touch a timer that is being destroyed, and a poke while the task is not
// waiting changes nothing that lasts (see RetryWake). Thread-safe.
class RetrySignal {
 public:
  // Loop side, on its strand: what the loop races against its back-off wait. Returns the number
  // to detach with.
  std::uint64_t attach(boost::asio::any_io_executor strand, std::weak_ptr<RetryWake> wake);
  // Loop side, before the timer is destroyed. An older number than the live one changes nothing.
  void detach(std::uint64_t number);

  // Any thread: cuts the live task's current wait short, if it is waiting.
  void poke();

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;               // guarded by mutex_
  std::uint64_t live_ = 0;               // guarded by mutex_; 0: none
  boost::asio::any_io_executor strand_;  // guarded by mutex_
  std::weak_ptr<RetryWake> wake_;        // guarded by mutex_
};

}  // namespace corvane::connection
