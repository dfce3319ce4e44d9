#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/session.h"

namespace corvane::connection {

// Where the window and the desktop notifications reach the consent record of the live relay
// connection. The record stays the connection task's own: every operation runs on that task's
// strand, between two of its steps, so SessionState needs no lock. Thread-safe.
class SessionControl {
 public:
  // Gets the live session, or null when the connection it was meant for has ended (or none
  // was live). Runs on the connection's strand, or on the posting thread when there is none.
  using Operation = std::function<void(SessionState* session)>;

  // Loop side, on the connection's strand: numbers session (its generation is set) and makes it
  // the live one. changed runs on the strand after every operation posted to it.
  void attach(boost::asio::any_io_executor strand, SessionState& session,
              std::function<void()> changed);
  // Loop side, on the same strand, before session is destroyed. An older generation than the
  // live one changes nothing.
  void detach(std::uint64_t generation);

  // Any thread: runs op with the session of generation (0: whichever is live now) on its strand,
  // or with null at once when that session is not live.
  void post(std::uint64_t generation, Operation op);

  // The tools the user turned off, for as long as the process runs: every connection attached
  // from now on starts with them in SessionState::turned_off, so enable_tool stays refused
  // across reconnects. allow takes one back; the live session learns either at once. Any
  // thread; true when the list changed.
  bool turn_off(const std::string& tool);
  bool allow(const std::string& tool);
  std::vector<std::string> turned_off() const;

 private:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  struct Live {
    boost::asio::any_io_executor strand;
    // The same strand by its own type when it is one: a copy of that, taken on another thread,
    // shares no reference count with the loop's executors (their shared box is then only ever
    // copied and released on the strand's side).
    std::optional<Strand> typed;
    SessionState* session = nullptr;
    std::function<void()> changed;
  };
  void run(std::uint64_t generation, const Operation& op);
  // Posts to the live session a copy of the list as it is when the operation runs.
  void refresh_live();

  mutable std::mutex mutex_;
  std::vector<std::string> turned_off_;  // guarded by mutex_
  std::uint64_t last_generation_ = 0;    // guarded by mutex_
  std::uint64_t live_generation_ = 0;    // guarded by mutex_; 0: none
  Live live_;                            // guarded by mutex_
};

}  // namespace corvane::connection
