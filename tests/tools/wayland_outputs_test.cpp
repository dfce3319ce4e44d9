#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <vector>

#include "tools/wayland_input.h"
#include "tools/wayland_outputs.h"
#include "tools/xdo_input.h"

namespace corvane::tools {
namespace {

WaylandOutput output(std::uint32_t name, std::int32_t mode_w, std::int32_t mode_h, std::int32_t lx,
                     std::int32_t ly, std::int32_t lw, std::int32_t lh,
                     std::int32_t transform = 0) {
  WaylandOutput o;
  o.global_name = name;
  o.mode_width = mode_w;
  o.mode_height = mode_h;
  o.logical_x = lx;
  o.logical_y = ly;
  o.logical_width = lw;
  o.logical_height = lh;
  o.transform = transform;
  return o;
}

TEST(WaylandOutputs, DisplaysAreInOutputPixels) {
  const struct {
    WaylandOutput in;
    std::int32_t x, y;
    std::uint32_t w, h;
    float scale;
  } cases[] = {
      {output(7, 1920, 1080, 0, 0, 1920, 1080), 0, 0, 1920, 1080, 1.0F},
      {output(7, 3840, 2160, 0, 0, 1920, 1080), 0, 0, 3840, 2160, 2.0F},
      // Fractional scale 1.5: the logical size tells it, wl_output.scale says 2.
      {output(7, 2880, 1800, 1920, 0, 1920, 1200), 2880, 0, 2880, 1800, 1.5F},
      // Left of the origin.
      {output(7, 1280, 1024, -1280, -100, 1280, 1024), -1280, -100, 1280, 1024, 1.0F},
      // Turned by 90 degrees: the mode is the panel's, the display is upright.
      {output(7, 1920, 1080, 0, 0, 1080, 1920, 1), 0, 0, 1080, 1920, 1.0F},
  };
  for (const auto& c : cases) {
    const auto d = displays_from_outputs({c.in});
    ASSERT_EQ(d.size(), 1U);
    EXPECT_EQ(d[0].id, 7U);
    EXPECT_EQ(d[0].x, c.x);
    EXPECT_EQ(d[0].y, c.y);
    EXPECT_EQ(d[0].width, c.w);
    EXPECT_EQ(d[0].height, c.h);
    EXPECT_EQ(d[0].scale_factor, c.scale);
    EXPECT_TRUE(d[0].is_primary);
  }
}

TEST(WaylandOutputs, OnlyTheFirstOutputIsPrimary) {
  const auto d = displays_from_outputs(
      {output(3, 800, 600, 0, 0, 800, 600), output(9, 800, 600, 800, 0, 800, 600)});
  ASSERT_EQ(d.size(), 2U);
  EXPECT_TRUE(d[0].is_primary);
  EXPECT_FALSE(d[1].is_primary);
  EXPECT_EQ(d[1].id, 9U);
  EXPECT_EQ(d[1].x, 800);
}

TEST(WaylandOutputs, DesktopPointsMapOntoTheLogicalLayout) {
  // A scale-2 output at the origin (pixels 0..1999 x 0..999), a scale-1 output right of it
  // (pixels 2000..2799 x 0..599); below the second one lies a gap that belongs to neither.
  const std::vector<WaylandOutput> outputs = {output(1, 2000, 1000, 0, 0, 1000, 500),
                                              output(2, 800, 600, 1000, 0, 800, 600)};
  const struct {
    std::int32_t x, y;
    double lx, ly;
  } cases[] = {
      {0, 0, 0, 0},
      {101, 51, 50.5, 25.5},
      {1999, 999, 999.5, 499.5},
      {2000, 0, 1000, 0},  // first pixel of the second output, at 2000 in pixel space
      {2799, 599, 1799, 599},
      // Outside every output: the nearest point of the nearest output.
      {-50, -50, 0, 0},
      {5000, 200, 1799, 200},   // past the right edge: the second output's edge
      {2400, 800, 1400, 599},   // in the gap, nearer the second output's bottom
      {2100, 990, 999.5, 495},  // in the gap: 101 right of the first, 391 below the second
      {2100, 650, 1100, 599},   // in the gap: 101 right of the first, 51 below the second
      {100, 1500, 50, 499.5},   // below the first output
      {INT32_MAX, INT32_MIN, 1799, 0},
  };
  for (const auto& c : cases) {
    const LogicalPoint p = desktop_to_logical(outputs, c.x, c.y);
    EXPECT_DOUBLE_EQ(p.x, c.lx) << c.x << ", " << c.y;
    EXPECT_DOUBLE_EQ(p.y, c.ly) << c.x << ", " << c.y;
  }
  const LogicalBox box = logical_layout(outputs);
  EXPECT_EQ(box.x, 0);
  EXPECT_EQ(box.width, 1800);
  EXPECT_EQ(box.height, 600);
}

TEST(WaylandOutputs, TheNearestOutputPointIsReportedWithItsOutput) {
  const auto places =
      place_outputs({output(1, 100, 100, 0, 0, 100, 100), output(2, 100, 50, 100, 0, 100, 50)});
  const struct {
    std::int64_t x, y;
    std::size_t index;
    std::int64_t rx, ry;
  } cases[] =
      {
          {10, 10, 0, 10, 10},  {150, 20, 1, 150, 20},  {150, 80, 1, 150, 49},
          {120, 90, 0, 99, 90}, {300, 300, 1, 199, 49}, {-5, 50, 0, 0, 50},
          {100, 75, 0, 99, 75},  // one from the first, 26 from the second
      };
  for (const auto& c : cases) {
    const OutputPoint p = nearest_output_point(places, c.x, c.y);
    EXPECT_EQ(p.index, c.index) << c.x << ", " << c.y;
    EXPECT_EQ(p.x, c.rx) << c.x << ", " << c.y;
    EXPECT_EQ(p.y, c.ry) << c.x << ", " << c.y;
  }
  // Equally near two outputs: the first one listed.
  const auto tie = nearest_output_point(
      place_outputs({output(1, 10, 10, 0, 0, 10, 10), output(2, 10, 10, 19, 0, 10, 10)}), 14, 5);
  EXPECT_EQ(tie.index, 0U);
  EXPECT_EQ(tie.x, 9);
  const auto none = nearest_output_point({}, 7, -3);
  EXPECT_EQ(none.x, 7);
  EXPECT_EQ(none.y, -3);
}

struct Corner {
  std::uint32_t name;
  std::int64_t x, y;
};

std::vector<Corner> corners(const std::vector<PlacedOutput>& places) {
  std::vector<Corner> out;
  for (const PlacedOutput& p : places) out.push_back({p.global_name, p.x, p.y});
  return out;
}

bool operator==(const Corner& a, const Corner& b) {
  return a.name == b.name && a.x == b.x && a.y == b.y;
}

void PrintTo(const Corner& c, std::ostream* out) {
  *out << "#" << c.name << " at (" << c.x << ", " << c.y << ")";
}

// Outputs come and go (the compositor moves the others in its layout as it likes): every output
// that stays keeps its place, new ones never overlap them, and points keep meaning the same
// pixel of the same output.
TEST(WaylandOutputs, PlacesStayWhileTheirOutputsExist) {
  const WaylandOutput a = output(1, 2000, 1000, 0, 0, 1000, 500);  // scale 2
  const WaylandOutput b = output(2, 800, 600, 1000, 0, 800, 600);
  const WaylandOutput c = output(3, 800, 600, 1800, 0, 800, 600);
  const auto at = [](WaylandOutput o, std::int32_t lx) {
    o.logical_x = lx;
    return o;
  };
  const struct {
    const char* what;
    std::vector<WaylandOutput> outputs;
    std::vector<Corner> placed;
  } steps[] = {
      {"first seen: logical position times the largest scale",
       {a, b, c},
       {{1, 0, 0}, {2, 2000, 0}, {3, 3600, 0}}},
      {"the middle one removed, the last moved left by the compositor",
       {a, at(c, 1000)},
       {{1, 0, 0}, {3, 3600, 0}}},
      {"the scale-2 one removed: the largest scale drops to 1", {at(c, 0)}, {{3, 3600, 0}}},
      {"a new one where the kept one is in pixels: right of everything",
       {at(c, 0), output(4, 800, 600, 3700, 0, 800, 600)},
       {{3, 3600, 0}, {4, 4400, 0}}},
      {"a new one that fits at its logical place goes there",
       {at(c, 0), output(4, 800, 600, 3700, 0, 800, 600), output(5, 640, 480, -640, 0, 640, 480)},
       {{3, 3600, 0}, {4, 4400, 0}, {5, -640, 0}}},
      {"listed in another order: the same places",
       {output(5, 640, 480, -640, 0, 640, 480), at(c, 0), output(4, 800, 600, 3700, 0, 800, 600)},
       {{5, -640, 0}, {3, 3600, 0}, {4, 4400, 0}}},
  };
  OutputPlaces places;
  for (const auto& step : steps) {
    const auto placed = places.place(step.outputs);
    EXPECT_EQ(corners(placed), step.placed) << step.what;
    for (std::size_t i = 0; i < placed.size(); ++i) {
      for (std::size_t j = i + 1; j < placed.size(); ++j) {
        EXPECT_FALSE(placed[i].x < placed[j].x + placed[j].width &&
                     placed[j].x < placed[i].x + placed[i].width &&
                     placed[i].y < placed[j].y + placed[j].height &&
                     placed[j].y < placed[i].y + placed[i].height)
            << step.what << ": " << i << " and " << j << " overlap";
      }
    }
    // get_screen_info's list is the places, the first output primary.
    const auto displays = displays_from_places(placed);
    ASSERT_EQ(displays.size(), placed.size());
    EXPECT_TRUE(displays[0].is_primary) << step.what;
  }
  // The kept output's pixel still reaches the same point of it, wherever the compositor put it.
  const auto now = places.place({at(c, 0)});
  const LogicalPoint p = desktop_to_logical({at(c, 0)}, now, 3610, 20);
  EXPECT_DOUBLE_EQ(p.x, 10);
  EXPECT_DOUBLE_EQ(p.y, 20);
  // A kept output that grew into a neighbour placed before it is placed again, as if new.
  WaylandOutput wide = at(c, 0);
  wide.mode_width = 2000;
  wide.logical_width = 2000;
  const auto regrown = place_outputs({output(5, 640, 480, -640, 0, 640, 480), wide},
                                     {{5, 3700, 0, 640, 480, 1}, {3, 3600, 0, 800, 600, 1}});
  EXPECT_EQ(corners(regrown), (std::vector<Corner>{{5, 3700, 0}, {3, 0, 0}}));
}

TEST(WaylandKeymap, EveryKeysymSitsOnItsOwnKeyWithoutModifiers) {
  std::vector<std::uint32_t> keysyms;
  for (const char32_t cp :
       decode_utf8("aZ 9!\xC3\xB6\xE2\x82\xAC\xE5\xAD\x97\xF0\x9F\x99\x82\t\n")) {
    keysyms.push_back(static_cast<std::uint32_t>(keysym_for_code_point(cp)));
  }
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  ASSERT_NE(context, nullptr);
  const std::string text = keymap_text(keysyms);
  xkb_keymap* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr) << text;
  xkb_state* state = xkb_state_new(keymap);
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    EXPECT_EQ(xkb_state_key_get_one_sym(state, kFirstKeycode + static_cast<std::uint32_t>(i)),
              keysyms[i])
        << i;
  }
  char utf8[8];
  xkb_state_key_get_utf8(state, kFirstKeycode + 6, utf8, sizeof(utf8));
  EXPECT_STREQ(utf8, "\xE2\x82\xAC");
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

TEST(WaylandKeymap, AFullKeymapCompiles) {
  std::vector<std::uint32_t> keysyms;
  for (std::uint32_t i = 0; i < kKeymapKeys; ++i) keysyms.push_back(0x01004E00 + i);
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
  xkb_keymap* keymap =
      xkb_keymap_new_from_string(context, keymap_text(keysyms).c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr);
  EXPECT_EQ(xkb_keymap_max_keycode(keymap), 255U);
  EXPECT_EQ(xkb_keymap_key_get_name(keymap, 255), std::string("K255"));
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

}  // namespace
}  // namespace corvane::tools
