#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/dispatcher.h"
#include "support/async.h"
#include "support/eventually.h"
#include "support/recording_app_handle.h"
#include "support/temp_home.h"
#include "tools/portal_input.h"
#include "tools/private_bus.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

// Two outputs: 1920x1080 pixels at scale 2 (960x540 logical) at the origin, and 1280x1024 at
// scale 1 right of it, which starts at pixel 1920 (logical 960 times the largest scale). The
// stand-in's two streams cover exactly these outputs.
std::vector<WaylandOutput> outputs() {
  WaylandOutput a;
  a.global_name = 1;
  a.mode_width = 1920;
  a.mode_height = 1080;
  a.logical_width = 960;
  a.logical_height = 540;
  WaylandOutput b;
  b.global_name = 2;
  b.mode_width = 1280;
  b.mode_height = 1024;
  b.logical_x = 960;
  b.logical_width = 1280;
  b.logical_height = 1024;
  return {a, b};
}

class RemoteDesktop : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    log_ = fs::temp_directory_path() /
           ("corvane-remote-desktop-" + std::to_string(getpid()) + "-" + mode + ".log");
    fs::remove(log_);
    ASSERT_TRUE(bus_.start(CORVANE_REMOTE_DESKTOP_STANDIN, {mode, log_.string()},
                           remote_desktop_portal_available));
  }
  void TearDown() override {
    bus_.stop();
    fs::remove(log_);
  }

  std::unique_ptr<PortalInputBackend> backend(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return std::make_unique<PortalInputBackend>(bus_.address(), timeout, outputs);
  }

  // The stand-in's log; waits (bounded) until it holds at least `lines_at_least` lines: the
  // closing calls need no reply and may arrive after the call that sent them returned.
  std::vector<std::string> calls(std::size_t lines_at_least = 0) {
    std::vector<std::string> lines;
    corvane::testing::eventually(
        [&] {
          lines.clear();
          std::ifstream in(log_);
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= lines_at_least;
        },
        std::chrono::seconds(5));
    return lines;
  }

  testing::PrivateBus bus_;
  fs::path log_;
};

const std::vector<std::string> kOpening = {"CreateSession",
                                           "SelectDevices types=3 persist_mode=1 restore_token=-",
                                           "SelectSources types=1 multiple=True", "Start parent="};

TEST_F(RemoteDesktop, OneSessionCarriesPointerButtonsAndKeysymsInOrder) {
  start("accept");
  auto input = backend();
  EXPECT_TRUE(input->mouse_move(101, 51).ok());     // on the scaled output: half
  EXPECT_TRUE(input->mouse_move(1930, 20).ok());    // the second stream, at its own origin
  EXPECT_TRUE(input->mouse_move(-500, 9000).ok());  // nowhere: the first output's edge
  EXPECT_TRUE(input->mouse_click(3, true).ok());
  EXPECT_TRUE(input->mouse_click(2, false).ok());
  EXPECT_TRUE(input->type_text("a\xC3\xA9\xE2\x82\xAC\n").ok());
  std::vector<std::string> want = kOpening;
  want.insert(want.end(), {
                              "NotifyPointerMotionAbsolute stream=44 x=50.5 y=25.5",
                              "NotifyPointerMotionAbsolute stream=45 x=10 y=20",
                              "NotifyPointerMotionAbsolute stream=44 x=0 y=539.5",
                              "NotifyPointerButton button=273 state=1",
                              "NotifyPointerButton button=273 state=0",
                              "NotifyPointerButton button=273 state=1",
                              "NotifyPointerButton button=273 state=0",
                              "NotifyPointerButton button=274 state=1",
                              "NotifyPointerButton button=274 state=0",
                              "NotifyKeyboardKeysym keysym=0x61 state=1",
                              "NotifyKeyboardKeysym keysym=0x61 state=0",
                              "NotifyKeyboardKeysym keysym=0xe9 state=1",
                              "NotifyKeyboardKeysym keysym=0xe9 state=0",
                              "NotifyKeyboardKeysym keysym=0x10020ac state=1",
                              "NotifyKeyboardKeysym keysym=0x10020ac state=0",
                              "NotifyKeyboardKeysym keysym=0xff0d state=1",
                              "NotifyKeyboardKeysym keysym=0xff0d state=0",
                          });
  EXPECT_EQ(calls(), want);
  // Empty text and text with U+0000 type nothing, on the open session.
  EXPECT_TRUE(input->type_text("").ok());
  EXPECT_EQ(input->type_text(std::string("a\0b", 3)).error(),
            "you tried to simulate invalid input: (the text to enter contained a NULL byte "
            "('\\0\xE2\x80\x99), which is not allowed)");
  EXPECT_EQ(calls().size(), want.size());
  input.reset();
  want.push_back("Session.Close");
  EXPECT_EQ(calls(want.size()), want);
}

TEST_F(RemoteDesktop, TypingStopsBetweenCharacters) {
  start("accept");
  auto input = backend();
  const std::string text(200, 'a');
  std::atomic<bool> stop{false};
  Status typed = Ok{};
  std::thread typing([&] { typed = input->type_text_until(text, stop); });
  // The first key's press and release have arrived.
  calls(kOpening.size() + 2);
  stop = true;
  typing.join();
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error(), kTypingStoppedText);
  EXPECT_TRUE(input->type_text("z").ok());
  std::vector<std::string> log;
  EXPECT_TRUE(corvane::testing::eventually(
      [&] {
        log = calls();
        return !log.empty() && log.back() == "NotifyKeyboardKeysym keysym=0x7a state=0";
      },
      std::chrono::seconds(5)));
  // Press and release of each "a" before the stop, then of the "z".
  const std::size_t stopped_after = log.size() - kOpening.size() - 2;
  EXPECT_GE(stopped_after, 2u);
  EXPECT_LT(stopped_after, 2 * text.size());
}

TEST_F(RemoteDesktop, ARefusalIsAnErrorAndTheNextCallAsksAgain) {
  start("refuse");
  auto input = backend();
  const char* refused = "no connection could be established: (the desktop refused remote control)";
  EXPECT_EQ(input->mouse_click(1, false).error(), refused);
  EXPECT_EQ(input->type_text("x").error(), refused);
  std::vector<std::string> want = kOpening;
  want.push_back("Session.Close");
  want.insert(want.end(), kOpening.begin(), kOpening.end());
  want.push_back("Session.Close");
  EXPECT_EQ(calls(want.size()), want);
}

TEST_F(RemoteDesktop, NoAnswerInTimeIsAnErrorAndTheDialogIsClosed) {
  start("silent");
  auto input = backend(std::chrono::milliseconds(300));
  EXPECT_EQ(input->mouse_move(1, 1).error(),
            "no connection could be established: (the desktop did not answer the remote control "
            "request in time)");
  std::vector<std::string> want = kOpening;
  want.insert(want.end(), {"Request.Close", "Session.Close"});
  EXPECT_EQ(calls(want.size()), want);
}

TEST_F(RemoteDesktop, AClosedSessionIsReopenedWithTheRestoreToken) {
  start("close-after-input");
  auto input = backend();
  EXPECT_TRUE(input->mouse_move(10, 10).ok());
  EXPECT_TRUE(input->mouse_move(20, 10).ok());
  EXPECT_TRUE(input->mouse_move(30, 10).ok());
  const std::vector<std::string> want = {
      "CreateSession",
      "SelectDevices types=3 persist_mode=1 restore_token=-",
      "SelectSources types=1 multiple=True",
      "Start parent=",
      "NotifyPointerMotionAbsolute stream=44 x=5 y=5",
      "CreateSession",
      "SelectDevices types=3 persist_mode=1 restore_token=token-1",
      "SelectSources types=1 multiple=True",
      "Start parent=",
      "NotifyPointerMotionAbsolute stream=44 x=10 y=5",
      "CreateSession",
      "SelectDevices types=3 persist_mode=1 restore_token=token-2",
      "SelectSources types=1 multiple=True",
      "Start parent=",
      "NotifyPointerMotionAbsolute stream=44 x=15 y=5",
  };
  EXPECT_EQ(calls(), want);
}

TEST_F(RemoteDesktop, TheSessionIsOpenedOnlyAfterTheGatePassed) {
  start("accept");
  auto input = backend();
  testing::TempHome home;
  testing::AsyncRunner runner;
  testing::RecordingAppHandle handle;
  connection::SessionState session;
  config::AppConfig config;
  runner.context().input = input.get();
  const auto call = [&](const char* tool, Json args) {
    return runner.run(connection::dispatch_tool(handle, config, session, tool, std::move(args),
                                                runner.context()));
  };
  for (const auto mode : {config::ToolAuthMode::Disabled, config::ToolAuthMode::RequireEnable}) {
    config.tool_auth_modes = {{"desktop_control", mode}};
    EXPECT_FALSE(call("mouse_click", Json::object()).ok);
    EXPECT_FALSE(call("keyboard_type", {{"text", "a"}}).ok);
  }
  EXPECT_TRUE(calls().empty());
  config.tool_auth_modes = {{"desktop_control", config::ToolAuthMode::PreAuthorized}};
  EXPECT_EQ(call("mouse_click", Json::object()), ToolOutcome::success("Clicked left"));
  const auto after = calls(1);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "CreateSession");
}

TEST(RemoteDesktopPortal, NoBusIsTheConnectionError) {
  EXPECT_FALSE(remote_desktop_portal_available("unix:path=/nonexistent/corvane-test-bus"));
  PortalInputBackend input("unix:path=/nonexistent/corvane-test-bus", std::chrono::seconds(1),
                           nullptr);
  EXPECT_EQ(input.mouse_move(1, 1).error().rfind(
                "no connection could be established: (cannot connect to the session bus: ", 0),
            0U);
}

TEST(RemoteDesktopPortal, PointsFallInTheStreamThatHoldsThem) {
  const std::vector<PortalInputBackend::Stream> streams = {{44, 0, 0, 960, 540},
                                                           {45, 960, -100, 1280, 1024}};
  const struct {
    double x, y;
    std::size_t index;
    double sx, sy;
  } cases[] = {
      {0, 0, 0, 0, 0},           {959.5, 539.5, 0, 959.5, 539.5}, {960, 0, 1, 0, 100},
      {960, -100, 1, 0, 0},      {2239, 923, 1, 1279, 1023},      {-5, 700, 0, 0, 539},
      {5000, 200, 1, 1279, 300},  // past the right edge: the nearer stream's edge
  };
  for (const auto& c : cases) {
    const StreamPoint p = point_in_streams(streams, {c.x, c.y});
    EXPECT_EQ(p.index, c.index) << c.x << ", " << c.y;
    EXPECT_DOUBLE_EQ(p.x, c.sx) << c.x << ", " << c.y;
    EXPECT_DOUBLE_EQ(p.y, c.sy) << c.x << ", " << c.y;
  }
  const StreamPoint none = point_in_streams({}, {3, 4});
  EXPECT_DOUBLE_EQ(none.x, 3);
  EXPECT_DOUBLE_EQ(none.y, 4);
}

}  // namespace
}  // namespace corvane::tools
