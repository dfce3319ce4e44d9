// corvane-screenshot OUT.png: one capture of the first display, written as the screenshot tool
// encodes it. A whole-process peer for scrot and maim in benchmarks.
//
// Built for one shot: the pixels come through the X connection (a new shared-memory segment
// costs more than the transfer it saves), and the encoder works on the top of the picture while
// the rest is still arriving.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/png_encoder.h"
#include "tools/x11_capture.h"

namespace {

using corvane::Result;
using corvane::tools::RgbaImage;

// The capture's progress, as the encoder's threads wait for it.
class ArrivedRows {
 public:
  void set(std::uint32_t rows) {
    {
      const std::lock_guard lock(mutex_);
      rows_ = rows;
    }
    changed_.notify_all();
  }
  void give_up() {
    {
      const std::lock_guard lock(mutex_);
      given_up_ = true;
    }
    changed_.notify_all();
  }
  bool wait_for(std::uint32_t rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return rows_ >= rows || given_up_; });
    return rows_ >= rows;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t rows_ = 0;
  bool given_up_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane-screenshot OUT.png\n");
    return 2;
  }
  corvane::tools::X11Screen screen({}, corvane::tools::X11Transfer::kSocket);
  auto displays = screen.enumerate();
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "%s\n", displays ? "No screens found" : displays.error().c_str());
    return 1;
  }

  RgbaImage image;
  ArrivedRows arrived;
  Result<std::vector<std::uint8_t>> png = corvane::make_error("PNG encoding did not start");
  std::thread encoder;
  const auto started = screen.capture_into(displays->front(), image, [&](std::uint32_t rows) {
    if (rows == 0) {
      // The image has its size: encode from here on, each band as its rows arrive.
      encoder = std::thread([&] {
        png = corvane::tools::encode_png(
            image, 0, [&](std::uint32_t needed) { return arrived.wait_for(needed); });
      });
      return;
    }
    arrived.set(rows);
  });
  if (!started) {
    arrived.give_up();
    if (encoder.joinable()) encoder.join();
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  if (encoder.joinable()) encoder.join();
  if (!png) {
    std::fprintf(stderr, "%s\n", png.error().c_str());
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(png->data(), 1, png->size(), f) != png->size() ||
      std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Nothing left to release that the kernel does not release faster at exit.
  std::_Exit(0);
}
