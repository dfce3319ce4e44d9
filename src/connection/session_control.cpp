#include "connection/session_control.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace corvane::connection {

void SessionControl::attach(boost::asio::any_io_executor strand, SessionState& session,
                            std::function<void()> changed) {
  const std::lock_guard lock(mutex_);
  session.generation = ++last_generation_;
  session.turned_off = turned_off_;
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

bool SessionControl::turn_off(const std::string& tool) {
  {
    const std::lock_guard lock(mutex_);
    if (std::find(turned_off_.begin(), turned_off_.end(), tool) != turned_off_.end()) return false;
    turned_off_.push_back(tool);
  }
  refresh_live();
  return true;
}

bool SessionControl::allow(const std::string& tool) {
  {
    const std::lock_guard lock(mutex_);
    if (std::erase(turned_off_, tool) == 0) return false;
  }
  refresh_live();
  return true;
}

std::vector<std::string> SessionControl::turned_off() const {
  const std::lock_guard lock(mutex_);
  return turned_off_;
}

// The copy is taken when the operation runs on the strand, so that two changes posted from
// different threads cannot leave the session with the older list.
void SessionControl::refresh_live() {
  post(0, [this](SessionState* session) {
    if (session != nullptr) session->turned_off = turned_off();
  });
}

}  // namespace corvane::connection
