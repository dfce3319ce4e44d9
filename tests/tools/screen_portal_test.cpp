#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tools/png_encoder.h"
#include "tools/portal_capture.h"
#include "tools/private_bus.h"
#include "tools/screen_test_util.h"

namespace corvane::tools {
namespace {

// A private dbus-daemon and a stand-in portal on it, both ended on destruction.
class PortalFixture : public ::testing::Test {
 protected:
  // file: where the stand-in says the picture is; empty for a folder of the test's own.
  void start(const std::string& mode, std::string file = {}) {
    // One folder per test process, whatever modes the test starts one after the other.
    dir_ = std::filesystem::temp_directory_path() / ("corvane-portal-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    file_ = file.empty() ? (dir_ / "shot 1%.png").string() : std::move(file);
    ASSERT_TRUE(bus_.start(CORVANE_PORTAL_STANDIN, {mode, file_}, desktop_portal_running));
    address_ = bus_.address();
  }

  void TearDown() override {
    bus_.stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }

  // Writes a 6x4 picture to the file that the stand-in names.
  RgbaImage write_picture() {
    RgbaImage img;
    img.width = 6;
    img.height = 4;
    for (std::uint32_t i = 0; i < 24; ++i) {
      img.pixels.insert(img.pixels.end(),
                        {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 5),
                         static_cast<std::uint8_t>(255 - i), 255});
    }
    auto png = encode_png(img);
    std::ofstream(file_, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    return img;
  }

  Result<RgbaImage> capture(const DisplayInfo& display) {
    PortalScreenBackend backend(address_, std::chrono::seconds(10));
    boost::asio::io_context io;
    std::optional<Result<RgbaImage>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await backend.capture(display)); },
        boost::asio::detached);
    io.run();
    if (!out) return make_error("did not complete");
    return *out;
  }

  testing::PrivateBus bus_;
  std::string address_;
  std::filesystem::path dir_;
  std::string file_;
};

DisplayInfo rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  DisplayInfo d;
  d.x = x;
  d.y = y;
  d.width = w;
  d.height = h;
  return d;
}

TEST_F(PortalFixture, SuccessDecodesTheFileCropsToTheDisplayAndKeepsTheFile) {
  start("success");
  const RgbaImage picture = write_picture();
  auto whole = capture(rect(0, 0, 6, 4));
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_TRUE(whole->pixels == picture.pixels);
  auto part = capture(rect(2, 1, 3, 2));
  ASSERT_TRUE(part.ok()) << part.error();
  ASSERT_EQ(part->width, 3U);
  ASSERT_EQ(part->height, 2U);
  // Pixel (2, 1) of the picture is number 8.
  EXPECT_EQ(part->pixels[0], 8);
  EXPECT_EQ(part->pixels[4 * 3], 14);
  EXPECT_TRUE(std::filesystem::exists(file_));
}

// The portal's own file in the shared temporary folder: read, then removed.
TEST_F(PortalFixture, APictureInTheSharedTemporaryFolderIsRemovedOnceRead) {
  start("success", "/tmp/corvane-portal-" + std::to_string(getpid()) + ".png");
  const RgbaImage picture = write_picture();
  auto image = capture(rect(0, 0, 6, 4));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_TRUE(image->pixels == picture.pixels);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(PortalFixture, APictureInTheSharedTemporaryFolderMustBeOurs) {
  start("success", "/tmp/corvane-portal-" + std::to_string(getpid()) + ".png");
  write_picture();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
  auto image = capture(rect(0, 0, 6, 4));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "screen capture failed: the screenshot file belongs to another user");
  EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST_F(PortalFixture, ALinkIsNotFollowed) {
  start("success");
  write_picture();
  const std::string target = (dir_ / "target.png").string();
  std::filesystem::rename(file_, target);
  std::filesystem::create_symlink(target, file_);
  auto image = capture(rect(0, 0, 6, 4));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().rfind("screen capture failed: cannot read the screenshot: ", 0), 0U)
      << image.error();
}

// A portal without a screenshot backend: the portal runs, yet offers no screenshot, and a call
// is refused in a way that tells so.
TEST_F(PortalFixture, WhatThePortalOffersIsRead) {
  start("success");
  EXPECT_EQ(screenshot_portal_version(address_), std::optional<std::uint32_t>(2));
  bus_.stop();
  start("no-screenshot");
  EXPECT_EQ(screenshot_portal_version(address_), std::nullopt);
  EXPECT_FALSE(screenshot_portal_available(address_));
  bus_.stop();
  start("unknown-interface");
  bool not_offered = false;
  auto image = portal_screenshot(address_, std::chrono::seconds(10), &not_offered);
  ASSERT_FALSE(image.ok());
  EXPECT_TRUE(not_offered);
  bus_.stop();
  start("error");
  image = portal_screenshot(address_, std::chrono::seconds(10), &not_offered);
  ASSERT_FALSE(image.ok());
  EXPECT_FALSE(not_offered);
}

TEST_F(PortalFixture, AHandleOtherThanThePredictedOneIsFollowed) {
  start("other-handle");
  const RgbaImage picture = write_picture();
  auto image = capture(rect(0, 0, 6, 4));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_TRUE(image->pixels == picture.pixels);
}

TEST_F(PortalFixture, CancelledIsAnError) {
  start("cancel");
  auto image = capture(rect(0, 0, 6, 4));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "screen capture failed: the screenshot was cancelled");
}

TEST_F(PortalFixture, OtherFailureIsAnError) {
  start("error");
  auto image = capture(rect(0, 0, 6, 4));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "screen capture failed: the screenshot portal reported an error");
}

// A picture of the whole logical layout at scale 2 with two outputs: A (logical 0,0 4x2, scale 2,
// so 8x4 pixels) and B (logical 4,0 3x3, scale 1, so 3x3 pixels, drawn 6x6 in the picture).
TEST(PortalCrop, EachOutputIsCutAtItsPlaceAndScaledToItsPixels) {
  RgbaImage layout;
  layout.width = 14;
  layout.height = 6;
  layout.pixels.resize(14 * 6 * 4);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (std::uint32_t x = 0; x < 14; ++x) {
      std::uint8_t* p = layout.pixels.data() + (std::size_t{y} * 14 + x) * 4;
      // B's pixels are 2x2 blocks of one value each, as the portal enlarges them.
      const bool in_b = x >= 8;
      p[0] = static_cast<std::uint8_t>(in_b ? 100 + (x - 8) / 2 : x);
      p[1] = static_cast<std::uint8_t>(in_b ? 100 + y / 2 : y);
      p[2] = in_b ? 1 : 0;
      p[3] = 255;
    }
  }
  const LogicalBox box{0, 0, 7, 3};
  auto a = crop_from_layout(layout, box, {0, 0, 4, 2}, 8, 4);
  ASSERT_TRUE(a.ok()) << a.error();
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const std::uint8_t* p = a->pixels.data() + (std::size_t{y} * 8 + x) * 4;
      EXPECT_EQ(p[0], x);
      EXPECT_EQ(p[1], y);
      EXPECT_EQ(p[2], 0);
    }
  }
  auto b = crop_from_layout(layout, box, {4, 0, 3, 3}, 3, 3);
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_EQ(b->width, 3U);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) {
      const std::uint8_t* p = b->pixels.data() + (std::size_t{y} * 3 + x) * 4;
      EXPECT_EQ(p[0], 100 + x);
      EXPECT_EQ(p[1], 100 + y);
      EXPECT_EQ(p[2], 1);
    }
  }
  // A layout whose origin is not 0, 0 (an output left of the first).
  auto shifted = crop_from_layout(layout, {-4, 0, 7, 3}, {0, 0, 3, 3}, 3, 3);
  ASSERT_TRUE(shifted.ok());
  EXPECT_TRUE(shifted->pixels == b->pixels);
  EXPECT_EQ(crop_from_layout(layout, box, {5, 0, 3, 3}, 3, 3).error(),
            "screen capture failed: the display lies outside the screenshot");
}

TEST(Portal, NoPortalOnABusIsNotAvailable) {
  EXPECT_FALSE(screenshot_portal_available("unix:path=/nonexistent/corvane-test-bus"));
  auto image =
      portal_screenshot("unix:path=/nonexistent/corvane-test-bus", std::chrono::seconds(1));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().rfind(
                "no connection could be established: (cannot connect to the session bus", 0),
            0U);
}

}  // namespace
}  // namespace corvane::tools
