#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace corvane::connection {

// The agent's requests about the AI clients allowed on its endpoint, answered by the relay
// when both sides offered "clients":
//   corvane/list_clients {} → {"clients": [{"client_id", "client_name", "client_site",
//                         "allowed_at", "last_used"}], "address_only": bool}
//   corvane/remove_client {"client_id"} → {"removed": true}
//   corvane/set_address_only {"allowed": bool} → {"address_only": bool}
// and the relay's notification corvane/clients_changed (a client was allowed).
inline constexpr std::string_view kListClientsMethod = "corvane/list_clients";
inline constexpr std::string_view kRemoveClientMethod = "corvane/remove_client";
inline constexpr std::string_view kSetAddressOnlyMethod = "corvane/set_address_only";
inline constexpr std::string_view kClientsChangedMethod = "corvane/clients_changed";

// The prefix of the ids of the agent's own requests; the relay's requests use numbers and
// "corvane-relay-<n>", so an answer is never taken for a request.
inline constexpr std::string_view kAgentRequestIdPrefix = "corvane-agent-";

inline constexpr std::string_view kRelayCallNotConnected = "Not connected to the relay";
inline constexpr std::string_view kRelayCallTimedOut = "The relay did not answer in time";

// The agent's own requests to the relay on one connection. Each is a JSON-RPC request with the
// id "corvane-agent-<n>", answered by the relay with that id. Not thread-safe: every member runs
// on the connection's strand (strand()); the connection reads the answers and hands them to
// on_frame. Held by shared_ptr, so that a call may outlive the connection: end() fails it.
class RelayCalls : public std::enable_shared_from_this<RelayCalls> {
 public:
  // Queues one text frame on the connection (after the answers queued before it).
  using Send = std::function<void(std::string frame)>;

  // send may be empty until start(): frames of calls made before wait for it.
  RelayCalls(boost::asio::any_io_executor strand, std::function<void()> changed);

  // The connection's writer is ready: what waited goes out now, in order.
  void start(Send send);
  RelayCalls(const RelayCalls&) = delete;
  RelayCalls& operator=(const RelayCalls&) = delete;

  // The relay's "result", or why there is none: the relay's own "error" message, the time-out
  // (kRelayCallTimedOut) or the end of the connection (kRelayCallNotConnected).
  boost::asio::awaitable<Result<Json>> call(std::string_view method, Json params,
                                            std::chrono::milliseconds timeout);

  // A text frame that is no request: true when it answered a call of this connection or was
  // the relay's corvane/clients_changed (changed then runs).
  bool on_frame(std::string_view text);

  // The connection ended: waiting calls fail now, later ones at once; nothing is sent again.
  void end();

  const boost::asio::any_io_executor& strand() const { return strand_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct Waiting {
    boost::asio::steady_timer* timer;
    std::optional<Result<Json>>* outcome;
  };
  boost::asio::any_io_executor strand_;
  Send send_;
  std::vector<std::string> unsent_;
  std::function<void()> changed_;
  bool ended_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::string, Waiting, std::less<>> waiting_;
};

}  // namespace corvane::connection
