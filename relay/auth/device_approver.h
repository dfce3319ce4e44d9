#pragma once

#include <functional>

#include "relay/auth/approvals.h"
#include "relay/clock.h"

namespace corvane::relay {

class RelayRequests;

// The relay's request that asks the owner, on the computer, to approve an AI client:
//   {"jsonrpc":"2.0","id":"corvane-relay-<n>","method":"corvane/approve_client",
//    "params":{"client_name":…,"client_site":…,"code":"ABC-123","timeout_seconds":300}}
// answered {"jsonrpc":"2.0","id":…,"result":{"allowed":true|false}}. Sent only to a device
// that offered the "approval" capability; the agent shows the question without holding up the
// tools' requests and answers false itself when nobody answers in time.
inline constexpr std::string_view kApproveClientMethod = "corvane/approve_client";

// Asks the owner through the device session of the endpoint.
class DeviceApprover final : public Approver {
 public:
  DeviceApprover(RelayRequests& requests, std::function<TimePoint()> now,
                 Duration timeout = kApprovalTimeout)
      : requests_(requests), now_(std::move(now)), timeout_(timeout) {}
  void ask(const ApprovalQuestion& question, std::function<void(ApprovalAnswer)> done) override;

 private:
  RelayRequests& requests_;
  std::function<TimePoint()> now_;
  Duration timeout_;
};

}  // namespace corvane::relay
