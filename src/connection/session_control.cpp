#include "connection/session_control.h"

#include <boost/asio/post.hpp>

#include <utility>

namespace corvane::connection {

void SessionControl::attach(boost::asio::any_io_executor strand, SessionState& session,
                            std::function<void()> changed) {
  const std::lock_guard lock(mutex_);
  session.generation = ++last_generation_;
  live_generation_ = session.generation;
  std::optional<Strand> typed;
  if (const Strand* own = strand.target<Strand>(); own != nullptr) typed = *own;
  live_ = Live{std::move(strand), std::move(typed), &session, std::move(changed)};
}

void SessionControl::detach(std::uint64_t generation) {
  const std::lock_guard lock(mutex_);
  if (generation == 0 || generation != live_generation_) return;
  live_generation_ = 0;
  live_ = Live{};
}

void SessionControl::post(std::uint64_t generation, Operation op) {
  boost::asio::any_io_executor strand;
  std::optional<Strand> typed;
  {
    const std::lock_guard lock(mutex_);
    if (generation == 0) generation = live_generation_;
    if (generation != 0 && generation == live_generation_) {
      if (live_.typed) {
        typed = live_.typed;
      } else {
        strand = live_.strand;
      }
    }
  }
  if (!typed && !strand) {
    op(nullptr);
    return;
  }
  auto job = [this, generation, op = std::move(op)] { run(generation, op); };
  if (typed) {
    boost::asio::post(*typed, std::move(job));
  } else {
    boost::asio::post(strand, std::move(job));
  }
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
