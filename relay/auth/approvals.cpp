#include "relay/auth/approvals.h"

#include "relay/text_util.h"

namespace corvane::relay {

std::string make_short_code(std::string_view random) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i == 3) out += '-';
    auto byte = i < random.size() ? static_cast<unsigned char>(random[i]) : 0u;
    out += kAlphabet[byte % kAlphabet.size()];
  }
  return out;
}

void PendingApprovals::drop_stale(TimePoint now) {
  // An outcome nobody collected is kept as long as a question may wait.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.asked > 2 * timeout_; });
}

std::optional<std::string> PendingApprovals::open(Entry entry, TimePoint now) {
  auto id = random_token();
  if (!id) return std::nullopt;
  std::lock_guard lock(mutex_);
  drop_stale(now);
  for (const auto& [key, e] : entries_) {
    if (e.grant.username == entry.grant.username && e.answer == State::waiting &&
        now - e.asked < timeout_) {
      return std::nullopt;
    }
  }
  entry.asked = now;
  entry.answer = State::waiting;
  entries_.emplace(*id, std::move(entry));
  return *id;
}

void PendingApprovals::answer(std::string_view id, ApprovalAnswer answer) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || it->second.answer != State::waiting) return;
  switch (answer) {
    case ApprovalAnswer::allowed:
      it->second.answer = State::allowed;
      break;
    case ApprovalAnswer::denied:
      it->second.answer = State::denied;
      break;
    case ApprovalAnswer::offline:
      it->second.answer = State::offline;
      break;
    case ApprovalAnswer::unsupported:
      it->second.answer = State::unsupported;
      break;
  }
}

std::optional<PendingApprovals::Entry> PendingApprovals::look(std::string_view id, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  if (it->second.answer == State::waiting && now - it->second.asked >= timeout_)
    it->second.answer = State::timed_out;
  Entry out = it->second;
  if (out.answer != State::waiting) entries_.erase(it);
  return out;
}

std::optional<PendingApprovals::State> PendingApprovals::peek(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return std::nullopt;
  return it->second.answer;
}

std::size_t PendingApprovals::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace corvane::relay
