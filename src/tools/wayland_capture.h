#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/portal_capture.h"
#include "tools/screen_backend.h"

namespace corvane::tools {

// Screenshots on wlroots compositors through the screencopy protocol, displays from the
// compositor's outputs (see wayland_outputs.h for the coordinate space). Each call connects to
// the compositor and disconnects again. The capture waits for one frame of the compositor on
// the awaiting task's thread (at most `timeout`).
class WlrScreenBackend : public ScreenBackend {
 public:
  explicit WlrScreenBackend(std::string display = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : display_(std::move(display)), timeout_(timeout) {}

  Result<std::vector<DisplayInfo>> enumerate() override;
  boost::asio::awaitable<Result<RgbaImage>> capture(const DisplayInfo& display) override;

  // The blocking capture itself.
  Result<RgbaImage> capture_now(const DisplayInfo& display);

 private:
  std::string display_;
  std::chrono::milliseconds timeout_;
};

// The screenshot portal for pictures and the compositor's outputs for the displays, so that
// get_screen_info, the screenshot's crop and the pointer share one coordinate space.
class WaylandPortalScreenBackend : public PortalScreenBackend {
 public:
  explicit WaylandPortalScreenBackend(std::string display = {}) : display_(std::move(display)) {}
  Result<std::vector<DisplayInfo>> enumerate() override;

 private:
  std::string display_;
};

}  // namespace corvane::tools
