#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvane::connection {

// Everything the core needs from the desktop shell. The shell implements it on top of GTK;
// tests use a recording fake. Both operations may be called from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to every page subscribed to it. Returns at once;
  // delivery failures are the shell's to ignore.
  virtual void emit_event(std::string_view name, const Json& payload) = 0;

  // Sets the tray icon's tooltip on the UI thread, then calls done (on any thread). Without a
  // tray icon nothing changes and done is still called. Calls are applied in call order.
  virtual void set_tray_tooltip(std::string text, std::function<void()> done) = 0;
};

}  // namespace corvane::connection
