#pragma once

#include <cstdint>

namespace corvane::tools {

// The picture that the Wayland test client shows, pixel by pixel (0x00RRGGBB): no two
// neighbouring pixels alike, so a shifted, flipped or scaled screenshot cannot match.
inline std::uint32_t scene_pixel(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t r = (x * 7 + y * 3) & 0xFF;
  const std::uint32_t g = (x ^ (y * 5)) & 0xFF;
  const std::uint32_t b = (x * 13 + y * 29 + 40) & 0xFF;
  return (r << 16) | (g << 8) | b;
}

}  // namespace corvane::tools
