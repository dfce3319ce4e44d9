#include "connection/retry_signal.h"

#include <boost/asio/post.hpp>

namespace corvane::connection {

std::uint64_t RetrySignal::attach(boost::asio::any_io_executor strand,
                                  std::weak_ptr<RetryWake> wake) {
  const std::lock_guard lock(mutex_);
  live_ = ++last_;
  strand_ = std::move(strand);
  wake_ = std::move(wake);
  return live_;
}

void RetrySignal::detach(std::uint64_t number) {
  const std::lock_guard lock(mutex_);
  if (number != live_) return;
  live_ = 0;
  strand_ = {};
  wake_.reset();
}

void RetrySignal::poke() {
  boost::asio::any_io_executor strand;
  std::weak_ptr<RetryWake> wake;
  {
    const std::lock_guard lock(mutex_);
    if (live_ == 0) return;
    strand = strand_;
    wake = wake_;
  }
  boost::asio::post(strand, [wake = std::move(wake)] {
    if (auto live = wake.lock()) {
      live->poked = true;
      live->timer.cancel();
    }
  });
}

}  // namespace corvane::connection
