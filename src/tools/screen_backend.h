#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "common/result.h"
#include "tools/pixels.h"

namespace corvane::tools {

// Enumerates and captures displays: X11 (xcb), the desktop's screenshot portal, or a fake.
class ScreenBackend {
 public:
  virtual ~ScreenBackend() = default;
  // Displays in a stable order; errors carry the text the AI sees.
  virtual Result<std::vector<DisplayInfo>> enumerate() = 0;
  // Captures one display. Awaited on the connection's task; must not block an Asio thread for
  // longer than the capture itself (the portal waits for D-Bus without blocking).
  virtual boost::asio::awaitable<Result<RgbaImage>> capture(const DisplayInfo& display) = 0;
};

}  // namespace corvane::tools
