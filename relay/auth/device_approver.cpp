#include "relay/auth/device_approver.h"

#include "common/capabilities.h"
#include "relay/devices/relay_requests.h"
#include "relay/devices/router.h"

namespace corvane::relay {

void DeviceApprover::ask(const ApprovalQuestion& question,
                         std::function<void(ApprovalAnswer)> done) {
  auto link = requests_.link(question.username);
  if (!link) {
    done(ApprovalAnswer::offline);
    return;
  }
  if (!link->capabilities().has(kCapApproval)) {
    done(ApprovalAnswer::unsupported);
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_).count();
  Json params{{"client_name", question.client_name},
              {"client_site", question.client_site},
              {"code", question.short_code},
              {"timeout_seconds", seconds}};
  // The agent's own time-out answers first; the relay's margin covers the way back.
  TimePoint deadline = now_() + timeout_ + std::chrono::seconds(30);
  auto shared = std::make_shared<std::function<void(ApprovalAnswer)>>(std::move(done));
  bool sent = requests_.send(
      question.username, kApproveClientMethod, params, deadline,
      [shared](std::optional<Json> result) {
        if (!result) {
          (*shared)(ApprovalAnswer::offline);
          return;
        }
        bool allowed = result->is_object() && result->contains("allowed") &&
                       (*result)["allowed"].is_boolean() && (*result)["allowed"].get<bool>();
        (*shared)(allowed ? ApprovalAnswer::allowed : ApprovalAnswer::denied);
      });
  if (!sent) (*shared)(ApprovalAnswer::offline);
}

}  // namespace corvane::relay
