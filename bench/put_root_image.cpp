// put-root-image FILE.png: draws a PNG on the root window of $DISPLAY (top-left corner) and
// sets it as the root background, so that it stays after this client leaves (Xvfb -noreset).
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/portal_capture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: put-root-image FILE.png\n");
    return 2;
  }
  auto image = corvane::tools::decode_png_file(argv[1]);
  if (!image) {
    std::fprintf(stderr, "%s\n", image.error().c_str());
    return 1;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root,
                    static_cast<std::uint16_t>(image->width),
                    static_cast<std::uint16_t>(image->height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // B, G, R, X rows for the 24-bit TrueColor visual of Xvfb, in strips under the request limit.
  const std::uint32_t rows_per_strip = std::max<std::uint32_t>(1, 200000 / image->width);
  std::vector<std::uint8_t> strip;
  for (std::uint32_t y = 0; y < image->height; y += rows_per_strip) {
    const std::uint32_t rows = std::min(rows_per_strip, image->height - y);
    strip.resize(std::size_t{image->width} * rows * 4);
    for (std::size_t i = 0; i < std::size_t{image->width} * rows; ++i) {
      const std::uint8_t* p = image->pixels.data() + (std::size_t{y} * image->width) * 4 + i * 4;
      strip[i * 4] = p[2];
      strip[i * 4 + 1] = p[1];
      strip[i * 4 + 2] = p[0];
      strip[i * 4 + 3] = 0;
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc,
                  static_cast<std::uint16_t>(image->width), static_cast<std::uint16_t>(rows), 0,
                  static_cast<std::int16_t>(y), 0, screen->root_depth,
                  static_cast<std::uint32_t>(strip.size()), strip.data());
  }
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  xcb_free_pixmap(c, pixmap);
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return 0;
}
