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
  // A scale-2 output at the origin, a scale-1 output right of it.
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
      {-50, -50, 0, 0},         // outside every output: the first output's edge
      {5000, 200, 999.5, 100},  // likewise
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
