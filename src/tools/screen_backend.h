#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "common/result.h"

namespace corvane::tools {

// One connected display as the capture backend reports it.
struct DisplayInfo {
  std::uint32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale_factor = 1.0F;
  bool is_primary = false;
};

// 8-bit RGBA pixels, rows top to bottom, stride width * 4.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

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
