#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/screen_test_util.h"
#include "tools/screen_tools.h"
#include "tools/screen_xvfb.h"
#include "tools/x11_backend.h"
#include "tools/x11_capture.h"

namespace corvane::tools {
namespace {

using testing::AsyncRunner;
using testing::Xvfb;

// A picture with distinct values in every channel, so that a swapped channel or a shifted row
// shows.
RgbaImage test_picture(std::uint32_t w, std::uint32_t h) {
  RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>((x * y) ^ 0x5A);
      p[3] = 255;
    }
  }
  return img;
}

// Sets the picture as the root window's background, as a wallpaper setter does.
void draw_root(const std::string& display, const RgbaImage& img) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root,
                    static_cast<std::uint16_t>(img.width), static_cast<std::uint16_t>(img.height));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::vector<std::uint8_t> row(std::size_t{img.width} * 4);
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.pixels.data() + (std::size_t{y} * img.width + x) * 4;
      row[x * 4] = p[2];
      row[x * 4 + 1] = p[1];
      row[x * 4 + 2] = p[0];
      row[x * 4 + 3] = 0;
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(img.width),
                  1, 0, static_cast<std::int16_t>(y), 0, screen->root_depth,
                  static_cast<std::uint32_t>(row.size()), row.data());
  }
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXMAP, &pixmap);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  xcb_free_pixmap(c, pixmap);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

std::string atom_name(const std::string& display, std::uint32_t atom) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
  std::string name;
  if (r != nullptr) {
    name.assign(xcb_get_atom_name_name(r),
                static_cast<std::size_t>(xcb_get_atom_name_name_length(r)));
    std::free(r);
  }
  xcb_disconnect(c);
  return name;
}

RgbaImage crop(const RgbaImage& img, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
               std::uint32_t h) {
  RgbaImage out;
  out.width = w;
  out.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* row = img.pixels.data() + (std::size_t{y0 + y} * img.width + x0) * 4;
    out.pixels.insert(out.pixels.end(), row, row + std::size_t{w} * 4);
  }
  return out;
}

TEST(X11Screen, EnumeratesTheRandrMonitor) {
  Xvfb server("320x200x24");
  ASSERT_FALSE(server.name().empty());
  X11Screen screen(server.name());
  auto displays = screen.enumerate();
  ASSERT_TRUE(displays.ok()) << displays.error();
  ASSERT_EQ(displays->size(), 1U);
  const DisplayInfo& d = displays->front();
  EXPECT_EQ(d.x, 0);
  EXPECT_EQ(d.y, 0);
  EXPECT_EQ(d.width, 320U);
  EXPECT_EQ(d.height, 200U);
  // Xvfb names no primary output.
  EXPECT_FALSE(d.is_primary);
  EXPECT_EQ(d.scale_factor, 1.0F);
  // The identifier is the monitor's name atom.
  EXPECT_EQ(atom_name(server.name(), d.id), "screen");
}

class X11Capture : public ::testing::TestWithParam<X11Transfer> {};

std::string transfer_name(X11Transfer transfer) {
  return transfer == X11Transfer::kSocket ? "Socket" : "SharedMemory";
}

}  // namespace

void PrintTo(X11Transfer transfer, std::ostream* out) { *out << transfer_name(transfer); }

namespace {

// 320x500 at 4 bytes a pixel is three strips through the socket, the last one short.
TEST_P(X11Capture, IsExactlyThePictureOnTheScreenAndReusesTheConnection) {
  Xvfb server("320x500x24");
  ASSERT_FALSE(server.name().empty());
  const RgbaImage picture = test_picture(320, 500);
  draw_root(server.name(), picture);
  X11Screen screen(server.name(), GetParam());
  auto displays = screen.enumerate();
  ASSERT_TRUE(displays.ok());
  for (int round = 0; round < 2; ++round) {
    auto image = screen.capture(displays->front());
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, 320U);
    EXPECT_EQ(image->height, 500U);
    EXPECT_TRUE(image->pixels == picture.pixels) << "round " << round;
  }
  // A smaller rectangle after a larger one (through the same segment, or in one strip).
  DisplayInfo part;
  part.x = 17;
  part.y = 9;
  part.width = 100;
  part.height = 50;
  auto image = screen.capture(part);
  ASSERT_TRUE(image.ok());
  EXPECT_TRUE(image->pixels == crop(picture, 17, 9, 100, 50).pixels);
  // A rectangle reaching past the screen's bottom edge is clipped to it.
  part.y = 300;
  part.height = 400;
  image = screen.capture(part);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image->height, 200U);
  EXPECT_TRUE(image->pixels == crop(picture, 17, 300, 100, 200).pixels);
}

// capture_into reports the rows as they arrive: 0 once the image has its size, then growing
// counts of complete rows up to the height, each count's rows already the picture's.
TEST_P(X11Capture, IntoReportsRowsInOrderAsTheyArrive) {
  Xvfb server("320x500x24");
  ASSERT_FALSE(server.name().empty());
  const RgbaImage picture = test_picture(320, 500);
  draw_root(server.name(), picture);
  X11Screen screen(server.name(), GetParam());
  auto displays = screen.enumerate();
  ASSERT_TRUE(displays.ok());
  RgbaImage image;
  std::vector<std::uint32_t> reports;
  bool rows_were_ready = true;
  const auto st = screen.capture_into(displays->front(), image, [&](std::uint32_t rows) {
    if (rows == 0) {
      rows_were_ready = rows_were_ready && image.width == 320 && image.height == 500 &&
                        image.pixels.size() == picture.pixels.size();
    } else {
      const std::size_t bytes = std::size_t{rows} * 320 * 4;
      rows_were_ready =
          rows_were_ready &&
          std::equal(image.pixels.begin(), image.pixels.begin() + bytes, picture.pixels.begin());
    }
    reports.push_back(rows);
  });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(rows_were_ready);
  ASSERT_GE(reports.size(), 2U);
  EXPECT_EQ(reports.front(), 0U);
  EXPECT_EQ(reports.back(), 500U);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  if (GetParam() == X11Transfer::kSocket) {
    EXPECT_EQ(reports.size(), 4U) << "three strips";
  }
  EXPECT_TRUE(image.pixels == picture.pixels);
}

INSTANTIATE_TEST_SUITE_P(Transfers, X11Capture,
                         ::testing::Values(X11Transfer::kSharedMemory, X11Transfer::kSocket),
                         [](const ::testing::TestParamInfo<X11Transfer>& info) {
                           return transfer_name(info.param);
                         });

TEST(X11Screen, TwoMonitorsScreenshotTakesTheOneScreenNames) {
  Xvfb server("320x200x24");
  ASSERT_FALSE(server.name().empty());
  const RgbaImage picture = test_picture(320, 200);
  draw_root(server.name(), picture);
  const std::string env = "DISPLAY=" + server.name() + " ";
  ASSERT_EQ(std::system((env + "xrandr --setmonitor right 200/53x200/53+120+0 none").c_str()), 0);
  ASSERT_EQ(std::system((env + "xrandr --setmonitor left 120/32x200/53+0+0 none").c_str()), 0);

  X11ScreenBackend backend(server.name());
  auto displays = backend.enumerate();
  ASSERT_TRUE(displays.ok());
  ASSERT_EQ(displays->size(), 3U);
  EXPECT_EQ(atom_name(server.name(), (*displays)[0].id), "right");
  EXPECT_EQ((*displays)[0].x, 120);
  EXPECT_EQ((*displays)[0].width, 200U);
  EXPECT_FALSE((*displays)[0].is_primary);

  AsyncRunner runner;
  runner.context().screen = &backend;
  const ToolOutcome info = runner.run(get_screen_info(Json(), runner.context()));
  ASSERT_TRUE(info.ok);
  auto parsed = parse_json_strict(info.text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)[0]["x"], 120);
  EXPECT_EQ((*parsed)[1]["width"], 120);
  EXPECT_EQ((*parsed)[2]["is_primary"], false);
  EXPECT_EQ((*parsed)[2]["scale_factor"], 1.0);

  // Each index of the list is its monitor; without one, the first (no monitor is primary yet).
  const std::string prefix = "data:image/png;base64,";
  const auto shot_of = [&](const Json& args) -> std::optional<RgbaImage> {
    const ToolOutcome shot = runner.run(screenshot(args, runner.context()));
    EXPECT_TRUE(shot.ok) << args.dump() << ": " << shot.text;
    if (!shot.ok || shot.text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return testing::decode_png(testing::base64_decode(shot.text.substr(prefix.size())));
  };
  const struct {
    Json args;
    std::uint32_t x, w;
  } shots[] = {{{{"screen", 1}}, 0, 120},
               {{{"screen", 0}}, 120, 200},
               {{{"screen", 2}}, 0, 320},
               {Json::object(), 120, 200}};
  for (const auto& s : shots) {
    const auto decoded = shot_of(s.args);
    ASSERT_TRUE(decoded.has_value()) << s.args.dump();
    EXPECT_EQ(decoded->width, s.w) << s.args.dump();
    EXPECT_TRUE(decoded->pixels == crop(picture, s.x, 0, s.w, 200).pixels) << s.args.dump();
  }
  EXPECT_EQ(runner.run(screenshot(Json{{"screen", 3}}, runner.context())),
            ToolOutcome::failure("no screen with index 3 (screens are 0 to 2)"));

  // The server lists the primary monitor first.
  ASSERT_EQ(std::system((env + "xrandr --output screen --primary").c_str()), 0);
  auto again = backend.enumerate();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 3U);
  EXPECT_EQ(atom_name(server.name(), (*again)[0].id), "screen");
  EXPECT_TRUE((*again)[0].is_primary);
  EXPECT_FALSE((*again)[1].is_primary);
  // Without an index the primary monitor is captured.
  const auto primary = shot_of(Json::object());
  ASSERT_TRUE(primary.has_value());
  EXPECT_TRUE(primary->pixels == picture.pixels);
}

TEST(X11Screen, NoDisplayGivesAConnectionError) {
  const testing::ScopedDisplay no_display("");
  X11ScreenBackend backend;
  AsyncRunner runner;
  runner.context().screen = &backend;
  const auto expected =
      ToolOutcome::failure("no connection could be established: (DISPLAY is not set)");
  EXPECT_EQ(runner.run(get_screen_info(Json(), runner.context())), expected);
  EXPECT_EQ(runner.run(screenshot(Json(), runner.context())), expected);
}

TEST(X11Screen, AServerThatWentAwayGivesAnError) {
  std::string name;
  X11Screen screen;
  {
    Xvfb first("64x48x24");
    ASSERT_FALSE(first.name().empty());
    name = first.name();
    X11Screen probe(name);
    ASSERT_TRUE(probe.enumerate().ok());
    const testing::ScopedDisplay display(name);
    ASSERT_TRUE(screen.enumerate().ok());
  }
  const testing::ScopedDisplay display(name);
  // The server is gone: an error, not a crash or a hang.
  EXPECT_FALSE(screen.enumerate().ok());
}

}  // namespace
}  // namespace corvane::tools
