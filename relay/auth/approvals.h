#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/auth/grant_store.h"
#include "relay/clock.h"

namespace corvane::relay {

// What the owner is asked on the computer.
struct ApprovalQuestion {
  std::string username;
  std::string client_name;
  std::string client_site;
  std::string short_code;  // shown on the page and in the dialog alike
};

enum class ApprovalAnswer {
  allowed,
  denied,
  offline,      // no device session: nobody can answer
  unsupported,  // the device's agent cannot show the question
};

// Asks the owner of an endpoint on the computer. done is called at most once, from any thread;
// not at all when the owner does not answer (the waiting request then times out).
class Approver {
 public:
  virtual ~Approver() = default;
  virtual void ask(const ApprovalQuestion& question, std::function<void(ApprovalAnswer)> done) = 0;
};

inline constexpr Duration kApprovalTimeout = std::chrono::minutes(5);

// The authorization requests waiting for the owner, in memory. At most one per endpoint, so a
// flood of requests never puts more than one question on the desktop.
class PendingApprovals {
 public:
  // A question unanswered for timeout is a denial.
  explicit PendingApprovals(Duration timeout = kApprovalTimeout) : timeout_(timeout) {}
  Duration timeout() const { return timeout_; }

  enum class State { waiting, allowed, denied, timed_out, offline, unsupported };
  struct Entry {
    CodeGrant grant;  // what the code will stand for once allowed
    std::string state;
    std::string short_code;
    TimePoint asked{};
    State answer = State::waiting;
  };

  // A new entry under a fresh identifier; nullopt while the endpoint has one still waiting.
  std::optional<std::string> open(Entry entry, TimePoint now);
  // Records the owner's answer of a waiting entry.
  void answer(std::string_view id, ApprovalAnswer answer);
  // The entry as it stands (a waiting one past its time is timed out); an entry that is no
  // longer waiting is removed as it is handed out, so its outcome is delivered once.
  std::optional<Entry> look(std::string_view id, TimePoint now);
  // The answer recorded so far, the entry left in place; nullopt for an unknown id.
  std::optional<State> peek(std::string_view id) const;
  std::size_t size() const;

 private:
  void drop_stale(TimePoint now);
  Duration timeout_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Six characters from an alphabet without look-alikes, as "ABC-123".
std::string make_short_code(std::string_view random);

}  // namespace corvane::relay
