#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace corvane::connection {
class AppHandle;
}

namespace corvane::app {

// What the desktop shell knows and the core cannot ask for itself.
struct CoreOptions {
  // GDK runs on a Wayland display: capture through the desktop's screenshot portal.
  bool wayland = false;
};

// The core as the desktop shell sees it: the shared state, the asynchronous runtime and the
// page commands. Created on the UI thread in run(), before the shell's event loop starts.
class Core {
 public:
  // Loads the configuration (an unreadable or invalid file counts as not registered) and
  // starts the runtime's threads. handle must outlive the Core.
  Core(connection::AppHandle& handle, CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The start-up hook's second half: when registered, spawns the start-up connection task
  // (which waits 500 ms before connecting). Call once, after the tray is set up.
  void start();

  // The page's result as JSON text, or the error text for the page.
  using Reply = std::function<void(Result<std::string>)>;

  // Runs a page command. "get_config" and "open_url" answer before call returns, on the
  // calling thread; "register_device", "set_tool_auth_mode" and "set_tool_enabled" run on the
  // runtime and answer from one of its threads. Arguments that cannot be decoded and unknown
  // command names are answered with an error text naming them. reply is called exactly once.
  void call(std::string_view command, const Json& args, Reply reply);

  // A notification's "Turn off": ends tool's consent for the connection numbered generation
  // only, and refuses enable_tool for it on every connection until the page's
  // "allow_session_tool" or the end of the process. Any thread; returns at once.
  void end_session_tool(std::string tool, std::uint64_t generation);

  // What the page commands work on; defined in core.cpp.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::app
