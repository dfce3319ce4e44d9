#include "tools/screen_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fake_screen.h"
#include "tools/screen_test_util.h"

namespace corvane::tools {
namespace {

using testing::AsyncRunner;
using testing::FakeScreen;

DisplayInfo display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w,
                    std::uint32_t h, float scale = 1.0F, bool primary = false) {
  DisplayInfo d;
  d.id = id;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  d.scale_factor = scale;
  d.is_primary = primary;
  return d;
}

TEST(GetScreenInfo, OneDisplayTextIsExact) {
  FakeScreen screen;
  screen.displays = std::vector<DisplayInfo>{display(66, 0, 0, 1920, 1080, 1.0F, true)};
  AsyncRunner runner;
  runner.context().screen = &screen;
  const ToolOutcome out = runner.run(get_screen_info(Json(), runner.context()));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(
      out.text,
      "[\n  {\n    \"height\": 1080,\n    \"id\": 66,\n    \"index\": 0,\n    \"is_primary\": "
      "true,\n    \"scale_factor\": 1.0,\n    \"width\": 1920,\n    \"x\": 0,\n    \"y\": 0\n  "
      "}\n]");
}

TEST(GetScreenInfo, ScaleFactorsNegativePositionAndIndex) {
  FakeScreen screen;
  screen.displays = std::vector<DisplayInfo>{
      display(7, 0, 0, 100, 50, 1.1F, true), display(9, -1280, 20, 1280, 1024, 1.25F),
      display(11, 100, 0, 10, 10, std::numeric_limits<float>::quiet_NaN()),
      display(12, 110, 0, 10, 10, std::numeric_limits<float>::infinity())};
  AsyncRunner runner;
  runner.context().screen = &screen;
  const ToolOutcome out = runner.run(get_screen_info(Json(), runner.context()));
  ASSERT_TRUE(out.ok);
  EXPECT_NE(out.text.find("\"scale_factor\": 1.100000023841858,"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("\"scale_factor\": 1.25,"), std::string::npos);
  EXPECT_NE(out.text.find("\"x\": -1280,"), std::string::npos);
  EXPECT_NE(out.text.find("\"index\": 3,"), std::string::npos);
  auto parsed = parse_json_strict(out.text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE((*parsed)[2]["scale_factor"].is_null());
  EXPECT_TRUE((*parsed)[3]["scale_factor"].is_null());
  EXPECT_EQ((*parsed)[1]["id"], 9);
  EXPECT_EQ((*parsed)[1]["is_primary"], false);
}

TEST(GetScreenInfo, EmptyListIsAnEmptyArray) {
  FakeScreen screen;
  AsyncRunner runner;
  runner.context().screen = &screen;
  EXPECT_EQ(runner.run(get_screen_info(Json(), runner.context())), ToolOutcome::success("[]"));
}

TEST(ScreenTools, EnumerationErrorsPassThroughBothTools) {
  FakeScreen screen;
  screen.displays = make_error("no connection could be established: (DISPLAY is not set)");
  AsyncRunner runner;
  runner.context().screen = &screen;
  const auto expected =
      ToolOutcome::failure("no connection could be established: (DISPLAY is not set)");
  EXPECT_EQ(runner.run(get_screen_info(Json(), runner.context())), expected);
  EXPECT_EQ(runner.run(screenshot(Json(), runner.context())), expected);
}

TEST(ScreenTools, WithoutBackendBothToolsFail) {
  AsyncRunner runner;
  const auto expected = ToolOutcome::failure("screen capture is not available on this desktop");
  EXPECT_EQ(runner.run(get_screen_info(Json(), runner.context())), expected);
  EXPECT_EQ(runner.run(screenshot(Json(), runner.context())), expected);
}

TEST(Screenshot, NoDisplayGivesNoScreensFound) {
  FakeScreen screen;
  AsyncRunner runner;
  runner.context().screen = &screen;
  EXPECT_EQ(runner.run(screenshot(Json(), runner.context())),
            ToolOutcome::failure("No screens found"));
  EXPECT_TRUE(screen.captured.empty());
}

TEST(Screenshot, CaptureErrorPassesThrough) {
  FakeScreen screen;
  screen.displays = std::vector<DisplayInfo>{display(1, 0, 0, 4, 4)};
  screen.image = make_error("screen capture failed: reading the screen failed (X error 8)");
  AsyncRunner runner;
  runner.context().screen = &screen;
  EXPECT_EQ(runner.run(screenshot(Json(), runner.context())),
            ToolOutcome::failure("screen capture failed: reading the screen failed (X error 8)"));
}

TEST(Screenshot, CapturesTheDisplayThatScreenNames) {
  FakeScreen screen;
  screen.displays =
      std::vector<DisplayInfo>{display(5, -200, 0, 200, 100), display(6, 0, 0, 64, 32, 1.0F, true)};
  AsyncRunner runner;
  runner.context().screen = &screen;
  const ToolOutcome out = runner.run(screenshot(Json{{"screen", 0}}, runner.context()));
  ASSERT_TRUE(out.ok) << out.text;
  ASSERT_EQ(screen.captured.size(), 1U);
  EXPECT_EQ(screen.captured[0].id, 5U);
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(out.text.compare(0, prefix.size(), prefix), 0);
  const auto png = testing::base64_decode(out.text.substr(prefix.size()));
  ASSERT_GE(png.size(), 8U);
  EXPECT_EQ(std::string(png.begin(), png.begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto decoded = testing::decode_png(png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 200U);
  EXPECT_EQ(decoded->height, 100U);
}

TEST(Screenshot, ScreenArgumentChoosesOrRefuses) {
  const std::vector<DisplayInfo> two = {display(5, -200, 0, 200, 100),
                                        display(6, 0, 0, 64, 32, 1.0F, true)};
  const std::vector<DisplayInfo> none_primary = {display(5, 0, 0, 8, 8), display(6, 8, 0, 8, 8)};
  const std::vector<DisplayInfo> one = {display(5, 0, 0, 8, 8)};
  const struct {
    const std::vector<DisplayInfo>* displays;
    Json args;
    std::uint32_t captured;  // 0: refused with `error`
    const char* error;
  } cases[] = {
      {&two, Json::object(), 6, ""},  // the primary one, wherever it is listed
      {&two, Json(), 6, ""},
      {&two, {{"screen", nullptr}}, 6, ""},
      {&none_primary, Json::object(), 5, ""},
      {&two, {{"screen", 1}}, 6, ""},
      {&two, {{"screen", 1.0}}, 6, ""},
      {&two, {{"screen", 2}}, 0, "no screen with index 2 (screens are 0 to 1)"},
      {&two, {{"screen", -1}}, 0, "no screen with index -1 (screens are 0 to 1)"},
      {&one, {{"screen", 1}}, 0, "no screen with index 1 (the only screen is 0)"},
      {&two,
       {{"screen", std::numeric_limits<std::uint64_t>::max()}},
       0,
       "no screen with index 9223372036854775807 (screens are 0 to 1)"},
      {&two,
       {{"screen", "1"}},
       0,
       "'screen' must be a screen index from get_screen_info (screens are 0 to 1)"},
      {&two,
       {{"screen", 0.5}},
       0,
       "'screen' must be a screen index from get_screen_info (screens are 0 to 1)"},
      {&one,
       {{"screen", true}},
       0,
       "'screen' must be a screen index from get_screen_info (the only screen is 0)"},
  };
  for (const auto& c : cases) {
    FakeScreen screen;
    screen.displays = *c.displays;
    AsyncRunner runner;
    runner.context().screen = &screen;
    const ToolOutcome out = runner.run(screenshot(c.args, runner.context()));
    if (c.captured == 0) {
      EXPECT_EQ(out, ToolOutcome::failure(c.error)) << c.args.dump();
      EXPECT_TRUE(screen.captured.empty()) << c.args.dump();
    } else {
      EXPECT_TRUE(out.ok) << c.args.dump() << ": " << out.text;
      ASSERT_EQ(screen.captured.size(), 1U) << c.args.dump();
      EXPECT_EQ(screen.captured[0].id, c.captured) << c.args.dump();
    }
  }
}

TEST(Screenshot, EncoderErrorPassesThrough) {
  FakeScreen screen;
  screen.displays = std::vector<DisplayInfo>{display(1, 0, 0, 4, 4)};
  RgbaImage bad;
  bad.width = 4;
  bad.height = 4;
  bad.pixels.resize(3);
  screen.image = bad;
  AsyncRunner runner;
  runner.context().screen = &screen;
  EXPECT_EQ(
      runner.run(screenshot(Json(), runner.context())),
      ToolOutcome::failure("PNG encoding failed: pixel buffer does not match the image size"));
}

TEST(Screenshot, WithoutAPoolTheEncodingIsReportedAsNotCompleted) {
  FakeScreen screen;
  screen.displays = std::vector<DisplayInfo>{display(1, 0, 0, 4, 4)};
  ToolContext no_pool;
  no_pool.screen = &screen;
  EXPECT_EQ(testing::run_sync(screenshot(Json(), no_pool)),
            ToolOutcome::failure("background task failed"));
}

}  // namespace
}  // namespace corvane::tools
