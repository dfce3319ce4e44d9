#pragma once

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
};

}  // namespace corvane::connection
