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
  void start(const std::string& mode) {
    dir_ = std::filesystem::temp_directory_path() /
           ("corvane-portal-" + std::to_string(getpid()) + "-" + mode);
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "shot 1%.png").string();
    ASSERT_TRUE(bus_.start(CORVANE_PORTAL_STANDIN, {mode, file_}, screenshot_portal_available));
    address_ = bus_.address();
  }

  void TearDown() override {
    bus_.stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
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
