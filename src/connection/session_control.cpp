#include "connection/session_control.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace corvane::connection {

void SessionControl::attach(boost::asio::any_io_executor strand, SessionState& session,
                            std::function<void()> changed) {
  const std::lock_guard lock(mutex_);
  session.generation = ++last_generation_;
  live_generation_ = session.generation;
  live_ = Live{std::move(strand), &session, std::move(changed)};
}

void SessionControl::detach(std::uint64_t generation) {
  const std::lock_guard lock(mutex_);
  if (generation == 0 || generation != live_generation_) return;
  live_generation_ = 0;
  live_ = Live{};
}

void SessionControl::post(std::uint64_t generation, Operation op) {
  boost::asio::any_io_executor strand;
  {
    const std::lock_guard lock(mutex_);
    if (generation == 0) generation = live_generation_;
    if (generation != 0 && generation == live_generation_) strand = live_.strand;
  }
  if (!strand) {
    op(nullptr);
    return;
  }
  boost::asio::post(strand, [this, generation, op = std::move(op)] { run(generation, op); });
}

// On the strand: the loop attaches and detaches only there, so a session found live here stays
// alive until op returns.
void SessionControl::run(std::uint64_t generation, const Operation& op) {
  SessionState* session = nullptr;
  std::function<void()> changed;
  {
    const std::lock_guard lock(mutex_);
    if (generation == live_generation_) {
      session = live_.session;
      changed = live_.changed;
    }
  }
  op(session);
  if (session != nullptr && changed) changed();
}

}  // namespace corvane::connection
