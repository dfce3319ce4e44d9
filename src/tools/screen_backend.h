#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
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

// Storage for frames of many megabytes: resize() leaves new bytes uninitialised (every byte is
// written by the capture or decoder next), and large blocks ask the kernel for huge pages, so a
// 4K frame costs a few page faults instead of thousands.
struct PixelAllocator {
  using value_type = std::uint8_t;
  template <typename U>
  struct rebind {
    using other = PixelAllocator;
  };
  PixelAllocator() = default;
  std::uint8_t* allocate(std::size_t n);
  void deallocate(std::uint8_t* p, std::size_t n) noexcept;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  bool operator==(const PixelAllocator&) const = default;
};
using PixelBuffer = std::vector<std::uint8_t, PixelAllocator>;

// 8-bit RGBA pixels, rows top to bottom, stride width * 4.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;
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
