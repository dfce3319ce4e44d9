#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/async.h"
#include "tools/screen_backend.h"
#include "tools/tool_context.h"
#include "tools/tool_outcome.h"

namespace corvane::testing {

// PNG bytes decoded with libpng to RGBA, or nullopt.
inline std::optional<tools::RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image png;
  std::memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return std::nullopt;
  png.format = PNG_FORMAT_RGBA;
  tools::RgbaImage image;
  image.width = png.width;
  image.height = png.height;
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

// The chunk types of a PNG file in order.
inline std::vector<std::string> png_chunks(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 8;
  while (pos + 12 <= bytes.size()) {
    const std::uint32_t len = (std::uint32_t{bytes[pos]} << 24) |
                              (std::uint32_t{bytes[pos + 1]} << 16) |
                              (std::uint32_t{bytes[pos + 2]} << 8) | bytes[pos + 3];
    out.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos + 4), 4);
    pos += 12 + std::size_t{len};
  }
  return out;
}

// Standard base64 decoding (no validation beyond what the tests need).
inline std::vector<std::uint8_t> base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) return {};
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace corvane::testing
