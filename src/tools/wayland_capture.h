#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tools/portal_capture.h"
#include "tools/screen_backend.h"
#include "tools/wayland_outputs.h"

namespace corvane::tools {

// Screenshots on wlroots compositors through the screencopy protocol, displays from the
// compositor's outputs (see wayland_outputs.h for the coordinate space). Each call connects to
// the compositor and disconnects again. The capture waits for one frame of the compositor on
// the awaiting task's thread (at most `timeout`).
class WlrScreenBackend : public ScreenBackend {
 public:
  // places: where the outputs sit in the desktop space, shared with the input backend.
  explicit WlrScreenBackend(std::string display = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            std::shared_ptr<OutputPlaces> places = std::make_shared<OutputPlaces>())
      : display_(std::move(display)), timeout_(timeout), places_(std::move(places)) {}

  Result<std::vector<DisplayInfo>> enumerate() override;
  boost::asio::awaitable<Result<RgbaImage>> capture(const DisplayInfo& display) override;

  // The blocking capture itself.
  Result<RgbaImage> capture_now(const DisplayInfo& display);

 private:
  std::string display_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<OutputPlaces> places_;
};

// The screenshot portal for pictures and the compositor's outputs for the displays, so that
// get_screen_info, the screenshot's crop and the pointer share one coordinate space. The
// portal's picture of the whole layout is cropped by the output's logical place and scaled to
// its pixels. With `screencopy_fallback`, a portal that refuses the call because it does not
// offer it (after all) is not asked again: this and every later capture goes through wlroots
// screencopy.
class WaylandPortalScreenBackend : public PortalScreenBackend {
 public:
  explicit WaylandPortalScreenBackend(
      std::string display = {},
      std::shared_ptr<OutputPlaces> places = std::make_shared<OutputPlaces>(),
      bool screencopy_fallback = false, std::string bus_address = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(60))
      : PortalScreenBackend(std::move(bus_address), timeout),
        display_(std::move(display)),
        places_(std::move(places)),
        screencopy_fallback_(screencopy_fallback) {}
  Result<std::vector<DisplayInfo>> enumerate() override;

 protected:
  Job capture_job(const DisplayInfo& display) const override;

 private:
  std::string display_;
  std::shared_ptr<OutputPlaces> places_;
  bool screencopy_fallback_;
  std::shared_ptr<std::atomic<bool>> portal_refused_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::tools
