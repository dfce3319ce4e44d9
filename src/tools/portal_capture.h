#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "tools/screen_backend.h"
#include "tools/x11_capture.h"

namespace corvane::tools {

// True when org.freedesktop.portal.Desktop has an owner on the bus (empty address: the session
// bus of DBUS_SESSION_BUS_ADDRESS).
bool screenshot_portal_available(const std::string& bus_address);

// One non-interactive screenshot of the whole desktop through the screenshot portal: calls
// org.freedesktop.portal.Screenshot.Screenshot, waits for the request's Response signal (at most
// `timeout`) and decodes the PNG file that its "uri" names. Blocks the calling thread. The file
// is left in place: the portal chose where to save it, and it may be the user's own copy.
Result<RgbaImage> portal_screenshot(const std::string& bus_address,
                                    std::chrono::milliseconds timeout);

// RGBA pixels of a PNG file.
Result<RgbaImage> decode_png_file(const std::string& path);

// The part of image inside the rectangle of display (image coordinates are the desktop's).
Result<RgbaImage> crop_to_display(const RgbaImage& image, const DisplayInfo& display);

// Captures through the screenshot portal (Wayland desktops) and enumerates the displays through
// RandR of the Xwayland server. The wait for the portal runs on a thread of its own, so the
// awaiting task's thread stays free.
class PortalScreenBackend : public ScreenBackend {
 public:
  explicit PortalScreenBackend(std::string bus_address = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(60),
                               std::string x_display = {})
      : bus_address_(std::move(bus_address)), timeout_(timeout), displays_(std::move(x_display)) {}

  Result<std::vector<DisplayInfo>> enumerate() override { return displays_.enumerate(); }
  boost::asio::awaitable<Result<RgbaImage>> capture(const DisplayInfo& display) override;

 private:
  std::string bus_address_;
  std::chrono::milliseconds timeout_;
  X11Screen displays_;
};

}  // namespace corvane::tools
