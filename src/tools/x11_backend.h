#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/screen_backend.h"
#include "tools/x11_capture.h"

namespace corvane::tools {

// X11Screen behind the capture interface. The capture runs on the awaiting thread: it takes a
// few milliseconds of local I/O.
class X11ScreenBackend : public ScreenBackend {
 public:
  explicit X11ScreenBackend(std::string display_name = {}) : screen_(std::move(display_name)) {}
  Result<std::vector<DisplayInfo>> enumerate() override { return screen_.enumerate(); }
  boost::asio::awaitable<Result<RgbaImage>> capture(const DisplayInfo& display) override;

 private:
  X11Screen screen_;
};

}  // namespace corvane::tools
