// corvane-screenshot OUT.png: one capture of the first display, written as the screenshot tool
// encodes it. A whole-process peer for scrot and maim in benchmarks.
#include <cstdio>
#include <cstdlib>

#include "tools/png_encoder.h"
#include "tools/x11_capture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane-screenshot OUT.png\n");
    return 2;
  }
  // One capture: reading through the socket is faster than setting up a shared segment.
  corvane::tools::X11Screen screen({}, corvane::tools::X11Transfer::kSocket);
  auto displays = screen.enumerate();
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "%s\n", displays ? "No screens found" : displays.error().c_str());
    return 1;
  }
  auto image = screen.capture(displays->front());
  if (!image) {
    std::fprintf(stderr, "%s\n", image.error().c_str());
    return 1;
  }
  auto png = corvane::tools::encode_png(*image);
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
