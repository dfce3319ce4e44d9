#pragma once

#include <vector>

#include "tools/screen_backend.h"

namespace corvane::testing {

// A capture backend with fixed answers; records which displays were captured.
class FakeScreen : public tools::ScreenBackend {
 public:
  Result<std::vector<tools::DisplayInfo>> displays = std::vector<tools::DisplayInfo>{};
  // The captured image; its size is the captured display's unless set explicitly.
  Result<tools::RgbaImage> image = tools::RgbaImage{};
  std::vector<tools::DisplayInfo> captured;

  Result<std::vector<tools::DisplayInfo>> enumerate() override { return displays; }
  boost::asio::awaitable<Result<tools::RgbaImage>> capture(const tools::DisplayInfo& d) override {
    captured.push_back(d);
    if (image && image->pixels.empty()) {
      tools::RgbaImage solid;
      solid.width = d.width;
      solid.height = d.height;
      solid.pixels.assign(std::size_t{d.width} * d.height * 4, 0x80);
      co_return solid;
    }
    co_return image;
  }
};

}  // namespace corvane::testing
