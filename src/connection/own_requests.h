#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvane::connection {

// The agent's own requests to the relay on the device connection, beside its answers: JSON-RPC
// requests whose id is a string "corvane-agent-<n>" (the relay's requests carry numbers or
// "corvane-relay-<n>", so the two never meet), answered by the relay with the same id. Only
// methods whose capability both sides offered are asked.
//
// Not thread-safe: everything runs on the connection's strand (the operations posted through
// SessionControl included), and done is called there exactly once: with the answer's
// "result", the relay's error message, or a text saying that no answer came (the deadline
// passed, or the connection ended first).
class OwnRequests {
 public:
  using Done = std::function<void(Result<Json> result)>;
  // Queues one text frame for the connection's writer.
  using Send = std::function<void(std::string frame)>;

  OwnRequests(const boost::asio::any_io_executor& strand, Send send);
  // Ends what is still pending, as end() does.
  ~OwnRequests();
  OwnRequests(const OwnRequests&) = delete;
  OwnRequests& operator=(const OwnRequests&) = delete;

  void ask(std::string_view method, Json params, std::chrono::milliseconds timeout, Done done);

  // A text frame that is no request: true when it answered one of these requests.
  bool answered(std::string_view frame);

  // The connection ends: every pending request fails with "The connection to the relay
  // ended before it answered".
  void end();

 private:
  struct Pending {
    Done done;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  void finish(const std::string& id, Result<Json> outcome);

  boost::asio::any_io_executor strand_;
  Send send_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, Pending, std::less<>> pending_;
  // Expired timers look here first: the table may be gone by the time they run.
  std::shared_ptr<OwnRequests*> self_;
};

// The prefix of every one of these requests' ids.
inline constexpr std::string_view kOwnRequestIdPrefix = "corvane-agent-";

}  // namespace corvane::connection
