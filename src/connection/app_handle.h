#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvane::connection {

// A desktop notification that an AI client opened a sensitive tool for one relay connection. Its
// one action, "Turn off", ends that consent for that connection only (generation tells it).
struct ToolNotice {
  std::string tool;  // the authorisation name: "write_file", "shell_exec" or "desktop_control"
  std::uint64_t generation = 0;
  std::string summary;
  std::string body;
};

// The relay asks the owner whether an AI client may use this computer's endpoint. The same code
// is on the client's sign-in page, so the owner can tell which sign-in the question is about.
struct ApprovalPrompt {
  std::string client_name;
  std::string client_site;  // a host name; may be empty
  std::string code;         // "ABC-234"
  std::chrono::seconds timeout{300};
};

// Everything the core needs from the desktop shell. The shell implements it on top of GTK;
// tests use a recording fake. All operations may be called from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to every page subscribed to it. Returns at once;
  // delivery failures are the shell's to ignore.
  virtual void emit_event(std::string_view name, const Json& payload) = 0;

  // Sets the tray icon's tooltip on the UI thread, then calls done (on any thread). Without a
  // tray icon nothing changes and done is still called. Calls are applied in call order.
  virtual void set_tray_tooltip(std::string text, std::function<void()> done) = 0;

  // Shows the tray icon of that name from the icon theme ("corvane-connected",
  // "corvane-disconnected", "corvane-active"). Returns at once; calls apply in call order.
  virtual void set_tray_icon(std::string_view /*name*/) {}

  // Shows notice as a desktop notification where a notification server runs. Returns at once.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides take the notice over
  virtual void notify_tool_enabled(ToolNotice /*notice*/) {}

  // Asks the owner the prompt's question: done(true) only for "Allow", done(false) for "Deny"
  // or a closed question; at most once, from any thread. The caller counts a question that
  // stays unanswered for prompt.timeout as denied. A shell that cannot ask denies at once.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): overrides keep both for later
  virtual void ask_approval(ApprovalPrompt /*prompt*/, std::function<void(bool)> done) {
    done(false);
  }
};

}  // namespace corvane::connection
