#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "tools/screen_backend.h"
#include "tools/wayland_outputs.h"
#include "tools/x11_capture.h"

namespace corvane::tools {

// The version of the screenshot interface that the running portal offers (empty address: the
// session bus of DBUS_SESSION_BUS_ADDRESS); nullopt when no portal runs or it offers no
// screenshots (a portal without a backend for them), 0 when it does not say which version.
std::optional<std::uint32_t> screenshot_portal_version(const std::string& bus_address);

// True when the desktop portal's name has an owner on the bus, whatever it offers.
bool desktop_portal_running(const std::string& bus_address);

// True when a portal that offers screenshots runs.
bool screenshot_portal_available(const std::string& bus_address);

// One non-interactive screenshot of the whole desktop through the screenshot portal: calls
// org.freedesktop.portal.Screenshot.Screenshot, waits for the request's Response signal (at most
// `timeout`) and reads the PNG file that its "uri" names (read_portal_picture). Blocks the
// calling thread; calls from several threads take turns. `not_offered`, when given, is set when the
// portal refused the call because it does not offer it (no such interface or method), as opposed to
// a failed screenshot.
Result<RgbaImage> portal_screenshot(const std::string& bus_address,
                                    std::chrono::milliseconds timeout, bool* not_offered = nullptr);

// The picture the portal handed over. In the system's shared temporary folder (/tmp, /var/tmp),
// where every user may create files, the file is read only when it is a regular file of ours,
// and removed once read: it would otherwise stay there, readable by other users. Anywhere else
// the portal chose the place, the file may be the user's own copy, and it is left there.
Result<RgbaImage> read_portal_picture(const std::string& path);

// RGBA pixels of a PNG file.
Result<RgbaImage> decode_png_file(const std::string& path);

// The part of image, a picture of the whole logical layout `layout`, that shows the logical
// rectangle `output`, resampled to width x height (the output's own pixels): portals save the
// layout at one scale, the largest, so an output of a smaller scale is larger in the picture
// than on the screen. Each pixel is the picture's pixel under its centre.
Result<RgbaImage> crop_from_layout(const RgbaImage& image, const LogicalBox& layout,
                                   const LogicalBox& output, std::uint32_t width,
                                   std::uint32_t height);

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

 protected:
  // The blocking work of one capture, run on a thread of its own that may outlive this object:
  // it must hold copies of what it needs, never this.
  using Job = std::function<Result<RgbaImage>()>;
  virtual Job capture_job(const DisplayInfo& display) const;

  const std::string& bus_address() const { return bus_address_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string bus_address_;
  std::chrono::milliseconds timeout_;
  X11Screen displays_;
};

}  // namespace corvane::tools
