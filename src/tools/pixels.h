#pragma once

// Frames and display records, apart from the asynchronous capture interface (screen_backend.h):
// code that only captures and encodes pulls in no Asio, and a program made of it links no TLS
// library through Asio.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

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

}  // namespace corvane::tools
