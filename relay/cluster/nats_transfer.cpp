#include "relay/cluster/nats_router.h"

#include <algorithm>

#include "relay/cluster/nats_router_internal.h"
#include "relay/cluster/subjects.h"
#include "relay/mcp/mcp_messages.h"

namespace corvane::relay::cluster {

// Texts longer than one NATS message: sent in chunks as the receiver grants credit, either
// way (a request to its owner, an answer to its requester).

std::size_t NatsRouter::chunk_size() const {
  std::size_t chunk = max_payload_;
  if (options_.max_chunk != 0) chunk = std::min(chunk, options_.max_chunk + kHeadRoom);
  return chunk;
}

// On the worker: sends what the upload's credit allows.
void NatsRouter::pump(std::uint64_t id) {
  const std::string reply_to = inbox_for(id);
  std::string message;
  for (;;) {
    std::shared_ptr<const std::string> data;
    std::string subject;
    std::size_t from = 0;
    std::size_t to = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = uploads_.find(id);
      if (it == uploads_.end()) return;
      Upload& u = it->second;
      const std::size_t size = u.data->size();
      if (!u.started) {
        if (u.first_subject.empty()) return;  // its owner is not known yet
        u.started = true;
        message = u.head;
        subject = u.first_subject;
        to = std::min(size, chunk_size() - u.head.size());
        if (auto o = outgoing_.find(id); o != outgoing_.end()) o->second.sent_at = options_.clock();
      } else {
        if (u.subject.empty() || u.sent >= std::min(u.credit, size)) return;
        from = u.sent;
        message = "more " + std::to_string(from) + "\n";
        subject = u.subject;
        to = std::min({size, from + chunk_size() - message.size(), u.credit});
      }
      u.sent = to;
      data = u.data;
    }
    message.append(*data, from, to - from);
    // The receiver answers "stop" here when it no longer wants the rest.
    publish(subject, message, reply_to.c_str());
    if (to == data->size()) {
      // Only now: until the last bytes are out, a probe must find the request in progress.
      std::lock_guard lock(mutex_);
      uploads_.erase(id);
      return;
    }
  }
}

void NatsRouter::take_credit(std::uint64_t id, std::size_t offset) {
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || offset <= it->second.credit) return;
    it->second.credit = offset;
    it->second.moved = options_.clock();
  }
  post([this, id] { pump(id); });
}

// "ans" (the first bytes of an answer) or "more" (the next bytes of a request or an answer).
void NatsRouter::take_bytes(std::uint64_t id, std::string_view head,
                            const std::vector<std::string_view>& fields, std::string_view data,
                            const char* sender) {
  bool wanted = false;
  if (fields[0] == "ans") {
    auto parsed = answer_head(head);
    if (parsed) {
      wanted = take_answer(id, &*parsed, 0, data);
    } else {
      finish_now(id, ReplyOutcome::gone, kDeviceGone);
    }
  } else if (auto offset = number<std::size_t>(fields[1])) {
    bool request_chunk = false;
    {
      std::lock_guard lock(mutex_);
      request_chunk = incoming_.contains(id);
    }
    wanted = request_chunk ? take_request_chunk(id, *offset, data)
                           : take_answer(id, nullptr, *offset, data);
  }
  // Given up here (time-out, a dead peer): the sender frees the rest instead of waiting
  // for credit that never comes.
  if (!wanted && sender != nullptr) publish(sender, "stop\n");
}

void NatsRouter::stop_transfer(std::uint64_t id) {
  Replies replies;
  {
    std::lock_guard lock(mutex_);
    uploads_.erase(id);
    // A request the owner stopped taking will not be answered.
    finish(replies, id, ReplyOutcome::gone, kDeviceGone);
  }
  deliver(replies);
}

std::optional<NatsRouter::AnswerHead> NatsRouter::answer_head(std::string_view head) {
  auto fields = fields_of(head);
  if (fields.size() != 5) return std::nullopt;
  auto outcome = number<int>(fields[1]);
  auto total = number<std::size_t>(fields[2]);
  auto begin = number<std::size_t>(fields[3]);
  auto end = number<std::size_t>(fields[4]);
  if (!outcome || *outcome < 0 || *outcome >= kOutcomes || !total ||
      begin.has_value() != end.has_value() || (begin && (*begin > *end || *end > *total))) {
    return std::nullopt;
  }
  AnswerHead parsed{static_cast<ReplyOutcome>(*outcome), *total, std::nullopt};
  if (begin) parsed.result = Span{*begin, *end};
  return parsed;
}

bool NatsRouter::take_answer(std::uint64_t id, const AnswerHead* head, std::size_t offset,
                             std::string_view data) {
  Replies replies;
  std::string credit_to;
  std::string credit;
  bool wanted = true;
  {
    std::lock_guard lock(mutex_);
    auto it = outgoing_.find(id);
    if (it == outgoing_.end()) return false;  // answered already (time-out, owner gone)
    Outgoing& o = it->second;
    bool fits = head != nullptr ? !o.answering && data.size() <= head->total
                                : o.answering && offset == o.text.size() &&
                                      data.size() <= o.answer_total - offset;
    if (!fits) {
      finish(replies, id, ReplyOutcome::gone, kDeviceGone);
      wanted = false;
    } else {
      if (head != nullptr) {
        o.answering = true;
        o.outcome = head->outcome;
        o.result = head->result;
        o.answer_total = head->total;
        o.text.reserve(head->total);
      }
      o.text.append(data);
      if (o.text.size() == o.answer_total) {
        TimePoint arrived = o.outcome == ReplyOutcome::answered ? Clock::now() : TimePoint{};
        replies.emplace_back(std::move(o.reply),
                             RouterReply{o.outcome, std::move(o.text), o.result, arrived});
        outgoing_.erase(it);
      } else {
        credit_to = o.owner_inbox;
        credit = "credit " + std::to_string(o.text.size() + options_.window_chunks * chunk_size());
      }
    }
  }
  if (!credit_to.empty()) publish(credit_to, credit);
  deliver(replies);
  return wanted;
}

bool NatsRouter::take_request_chunk(std::uint64_t id, std::size_t offset, std::string_view data) {
  Incoming done;
  std::string credit_to;
  std::string credit;
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return false;
    Incoming& in = it->second;
    if (offset != in.bytes.size() || data.size() > in.total - offset) {
      // Out of order or too long: "stop" tells the requester.
      incoming_.erase(it);
      return false;
    }
    in.bytes.append(data);
    in.moved = options_.clock();
    if (in.bytes.size() < in.total) {
      credit_to = in.reply_to;
      credit = "credit " + std::to_string(in.bytes.size() + options_.window_chunks * chunk_size());
    } else {
      done = std::move(in);
      incoming_.erase(it);
      serving_.insert(id);
    }
  }
  if (!credit_to.empty()) {
    publish(credit_to, credit);
    return true;
  }
  // Parsed on the worker: a long request would hold up the delivery thread's other
  // subscriptions.
  post([this, id, done = std::move(done)] {
    run_request(done.username, done.requester, done.reply_to, id, done.bytes, done.scope_len,
                done.id_len, done.remaining_ms);
  });
  return true;
}

}  // namespace corvane::relay::cluster
