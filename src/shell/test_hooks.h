#pragma once

#include <gio/gio.h>

namespace corvane::shell {

class PageHost;
class GtkAppHandle;

// Test builds only (CORVANE_TEST_HOOKS): the interface <app id>.Test on the application's bus
// connection, object /<app id as path>/Test:
//   EvalJs(s body) -> (s json): runs body as an async function in the page, returns the JSON
//     text of its (awaited) result, "null" for undefined;
//   EmitEvent(s name, s payload_json): emits an event as the core would;
//   SetTooltip(s text): sets the tray tooltip as the core would, answering once applied;
//   AnswerApproval(b allow) -> (b answered): answers the open AI-client question as the owner
//     would ("Allow" or "Deny"); false when none is open.
// Returns the registration id (0 on failure).
guint register_test_hooks(GDBusConnection* connection, PageHost& page, GtkAppHandle& handle);

}  // namespace corvane::shell
