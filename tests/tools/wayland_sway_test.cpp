// The wlroots backends against a real compositor: sway, headless, with two outputs (320x240
// pixels at scale 2, and right of it 200x160 at scale 1), and on each a test client window that
// shows a known scene and reports the input it receives. In our desktop space the first output
// is 0..319 x 0..239 and the second 320..519 x 0..159; below the second lies a gap.
// sway refuses to run as root, so the test runs it and the client as an unprivileged user of
// its own (created when missing), which needs root; elsewhere the test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/backends.h"
#include "tools/desktop_tools.h"
#include "tools/png_encoder.h"
#include "tools/portal_capture.h"
#include "tools/private_bus.h"
#include "tools/screen_test_util.h"
#include "tools/screen_tools.h"
#include "tools/wayland_capture.h"
#include "tools/wayland_client.h"
#include "tools/wayland_input.h"
#include "tools/wayland_scene.h"
#include "tools/x11_backend.h"
#include "tools/xdo_input.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

const char kUser[] = "corvane-wayland-test";
const char kSway[] = "/usr/bin/sway";
const char kSetpriv[] = "/usr/bin/setpriv";

// A child process run as the test user with a clean environment; its standard output is read
// line by line. Killed and reaped on destruction.
class UserProcess {
 public:
  UserProcess(const passwd& user, const std::vector<std::string>& env,
              const std::vector<std::string>& argv, const fs::path& log) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {kSetpriv,
                                     "--reuid=" + std::to_string(user.pw_uid),
                                     "--regid=" + std::to_string(user.pw_gid),
                                     "--clear-groups",
                                     "--",
                                     "/usr/bin/env",
                                     "-i"};
    args.insert(args.end(), env.begin(), env.end());
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string log_path = log.string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) dup2(err, 2);
      execv(raw[0], raw.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~UserProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  // The next line of output, or empty when none comes within `wait`.
  std::string next_line(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return {};
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof(chunk));
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::string hex(std::string_view text) {
  std::string out;
  for (const char c : text) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(c));
    out += b;
  }
  return out;
}

// A keyboard and a pointer that stay plugged in for the whole test, as a desktop's own devices
// do: without them the seat has no keyboard or pointer until a call creates its device, and a
// client asks for its wl_keyboard only after the first keys have gone by.
class ResidentDevices {
 public:
  explicit ResidentDevices(const std::string& socket) : connection_(socket) {
    if (!connection_) return;
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        connection_.keyboard_manager(), connection_.seat());
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(connection_.pointer_manager(),
                                                                      connection_.seat());
    ok_ = connection_.round_trip();
  }
  ~ResidentDevices() {
    if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
  }
  ResidentDevices(const ResidentDevices&) = delete;
  ResidentDevices& operator=(const ResidentDevices&) = delete;
  bool ok() const { return ok_; }

 private:
  WaylandConnection connection_;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  bool ok_ = false;
};

class SwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create the unprivileged user for sway";
    if (access(kSway, X_OK) != 0) GTEST_SKIP() << "sway is not installed";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    if (getpwnam(kUser) == nullptr) {
      const std::string cmd = std::string(
                                  "useradd --system --no-create-home --shell "
                                  "/usr/sbin/nologin ") +
                              kUser + " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0 || getpwnam(kUser) == nullptr) {
        GTEST_SKIP() << "cannot create the user " << kUser;
      }
    }
    const passwd user = *getpwnam(kUser);
    char templ[] = "/tmp/corvane-sway-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(chown(dir_.c_str(), user.pw_uid, user.pw_gid), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
    std::ofstream(dir_ / "config")
        << "xwayland disable\n"
           "output HEADLESS-1 resolution 320x240 scale 2 position 0 0\n"
           "output HEADLESS-2 resolution 200x160 scale 1 position 160 0\n"
           "workspace 1 output HEADLESS-1\n"
           "workspace 2 output HEADLESS-2\n"
           "assign [app_id=\"^corvane-test$\"] workspace 1\n"
           "assign [app_id=\"corvane-test-2\"] workspace 2\n"
           "no_focus [app_id=\"corvane-test-2\"]\n"
           "default_border none\n"
           "focus_follows_mouse no\n";
    // The client runs as the test user, who may not reach the build tree.
    fs::copy_file(CORVANE_WAYLAND_TEST_CLIENT, dir_ / "client");
    fs::permissions(dir_ / "client", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);

    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + dir_.string(), "PATH=/usr/bin:/bin",  "WLR_BACKENDS=headless",
        "WLR_HEADLESS_OUTPUTS=2",           "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
        "ASAN_OPTIONS=detect_leaks=0"};
    sway_.emplace(user, env, std::vector<std::string>{kSway, "-c", (dir_ / "config").string()},
                  dir_ / "sway.log");
    for (int i = 0; i < 500 && socket_.empty(); ++i) {
      for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && e.is_socket()) socket_ = e.path().string();
      }
      if (socket_.empty()) usleep(20000);
    }
    ASSERT_FALSE(socket_.empty()) << "sway did not start; see " << (dir_ / "sway.log");
    if (resident_devices_) {
      devices_.emplace(socket_);
      ASSERT_TRUE(devices_->ok()) << "sway offers no virtual keyboard or pointer";
    }

    std::vector<std::string> client_env = env;
    client_env.push_back("WAYLAND_DISPLAY=" + socket_);
    client_.emplace(user, client_env, std::vector<std::string>{(dir_ / "client").string(), "2"},
                    dir_ / "client.log");
    bool ready = false;
    // Without a keyboard on the seat the window learns of no keyboard focus.
    bool focus = !resident_devices_;
    while (!ready || !focus) {
      const std::string line = client_->next_line();
      ASSERT_FALSE(line.empty()) << "the test client did not show its window";
      // The first frame may come before the window is made fullscreen.
      if (line == "ready 320 240") ready = true;
      if (line == "focus") focus = true;
    }
    // The second window, on the second output, without the keyboard focus.
    second_.emplace(user, client_env,
                    std::vector<std::string>{(dir_ / "client").string(), "1", "corvane-test-2"},
                    dir_ / "client-2.log");
    for (;;) {
      const std::string line = second_->next_line();
      ASSERT_FALSE(line.empty()) << "the second test client did not show its window";
      if (line == "ready 200 160") break;
    }
  }

  void TearDown() override {
    second_.reset();
    client_.reset();
    devices_.reset();
    sway_.reset();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  // The environment of a Wayland session that reaches this compositor the usual way (a socket
  // name inside XDG_RUNTIME_DIR), with the session bus at bus_address (none when empty).
  void use_session_environment(const std::string& bus_address = {}) {
    // NOLINTBEGIN(concurrency-mt-unsafe): each test runs in a process of its own
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1), 0);
    ASSERT_EQ(setenv("WAYLAND_DISPLAY", fs::path(socket_).filename().c_str(), 1), 0);
    if (bus_address.empty()) {
      ASSERT_EQ(unsetenv("DBUS_SESSION_BUS_ADDRESS"), 0);
    } else {
      ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1), 0);
    }
    // NOLINTEND(concurrency-mt-unsafe)
  }

  // The screenshot of screen `index` through backend, or empty after a failure.
  std::string shot(ScreenBackend& backend, int index) {
    testing::AsyncRunner runner;
    runner.context().screen = &backend;
    const auto out = runner.run(screenshot({{"screen", index}}, runner.context()));
    EXPECT_TRUE(out.ok) << index << ": " << out.text;
    return out.ok ? out.text : std::string();
  }

  // The next report of a client (the first or the second window) whose first word is kind.
  std::string next(const std::string& kind, int window = 1) {
    UserProcess& client = window == 1 ? *client_ : *second_;
    for (;;) {
      std::string line = client.next_line();
      if (line.empty() || line.rfind(kind + " ", 0) == 0) return line;
    }
  }

  fs::path dir_;
  std::string socket_;
  std::optional<UserProcess> sway_;
  bool resident_devices_ = true;  // set before SetUp: false for a seat with no devices at all
  std::optional<ResidentDevices> devices_;
  std::optional<UserProcess> client_;
  std::optional<UserProcess> second_;
};

// The number of pixels of a screenshot's text that differ from the test scene of w x h.
std::size_t scene_mismatches(const std::string& shot, std::uint32_t w, std::uint32_t h) {
  const std::string prefix = "data:image/png;base64,";
  if (shot.compare(0, prefix.size(), prefix) != 0) return std::size_t{w} * h;
  const auto image = testing::decode_png(testing::base64_decode(shot.substr(prefix.size())));
  if (!image || image->width != w || image->height != h) return std::size_t{w} * h;
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t want = scene_pixel(x, y);
      const std::uint8_t* p = image->pixels.data() + (std::size_t{y} * w + x) * 4;
      if (p[0] != ((want >> 16) & 0xFF) || p[1] != ((want >> 8) & 0xFF) || p[2] != (want & 0xFF) ||
          p[3] != 255) {
        ++wrong;
      }
    }
  }
  return wrong;
}

// The tools as the AI calls them, with the backends that a sway session gets.
TEST_F(SwayTest, DesktopToolsAndScreenshotArriveExactly) {
  WlrScreenBackend screen(socket_);
  WlrInputBackend input(socket_);
  testing::AsyncRunner runner;
  runner.context().screen = &screen;
  runner.context().input = &input;

  // The client draws 320x240 buffer pixels on the 160x120 logical output: the output's pixels,
  // not its logical size, are the desktop's units.
  const auto info = runner.run(get_screen_info(Json::object(), runner.context()));
  ASSERT_TRUE(info.ok) << info.text;
  const Json displays = Json::parse(info.text);
  ASSERT_EQ(displays.size(), 2U);
  const struct {
    int x, y, width, height;
    double scale;
    bool primary;
  } want[] = {{0, 0, 320, 240, 2.0, true}, {320, 0, 200, 160, 1.0, false}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(displays[i]["x"], want[i].x) << i;
    EXPECT_EQ(displays[i]["y"], want[i].y) << i;
    EXPECT_EQ(displays[i]["width"], want[i].width) << i;
    EXPECT_EQ(displays[i]["height"], want[i].height) << i;
    EXPECT_EQ(displays[i]["scale_factor"], want[i].scale) << i;
    EXPECT_EQ(displays[i]["is_primary"], want[i].primary) << i;
    EXPECT_EQ(displays[i]["index"], i);
  }

  // Odd pixels sit between two logical points of the scaled output. Points outside every output
  // go to the nearest point of the nearest output.
  const struct {
    std::int32_t x, y;
    int window;
    const char* seen;
  } moves[] = {
      {101, 51, 1, "pointer 101.000 51.000"},
      {0, 0, 1, "pointer 0.000 0.000"},
      {319, 239, 1, "pointer 319.000 239.000"},
      {320, 0, 2, "pointer 0.000 0.000"},
      {519, 159, 2, "pointer 199.000 159.000"},
      // Past the right edge: the second output's.
      {5000, -20, 2, "pointer 199.000 0.000"},
      // In the gap: 31 from the first, 76 from the second; then 111 and 41.
      {350, 235, 1, "pointer 319.000 235.000"},
      {430, 200, 2, "pointer 110.000 159.000"},
      {-30, 100, 1, "pointer 0.000 100.000"},
  };
  for (const auto& m : moves) {
    const ToolOutcome moved = runner.run(mouse_move({{"x", m.x}, {"y", m.y}}, runner.context()));
    EXPECT_TRUE(moved.ok) << moved.text;
    // The answer is the desktop point the pointer reached: the window's point plus its
    // output's place (the second output sits at 320, 0).
    double seen_x = 0;
    double seen_y = 0;
    ASSERT_EQ(std::sscanf(m.seen, "pointer %lf %lf", &seen_x, &seen_y), 2);
    const int at_x = static_cast<int>(seen_x) + (m.window == 2 ? 320 : 0);
    EXPECT_EQ(moved, ToolOutcome::success("Moved mouse to (" + std::to_string(at_x) + ", " +
                                          std::to_string(static_cast<int>(seen_y)) + ")"));
    EXPECT_EQ(next("pointer", m.window), m.seen) << m.x << ", " << m.y;
  }
  // The clicks below land on the first window.
  ASSERT_TRUE(runner.run(mouse_move({{"x", 101}, {"y", 51}}, runner.context())).ok);
  EXPECT_EQ(next("pointer"), "pointer 101.000 51.000");

  const struct {
    Json args;
    const char* reply;
    const char* code;
    int clicks;
  } clicks[] = {{Json::object(), "Clicked left", "272", 1},
                {{{"button", "right"}, {"double", true}}, "Clicked right", "273", 2},
                {{{"button", "middle"}}, "Clicked middle", "274", 1}};
  for (const auto& c : clicks) {
    EXPECT_EQ(runner.run(mouse_click(c.args, runner.context())), ToolOutcome::success(c.reply));
    for (int i = 0; i < c.clicks; ++i) {
      EXPECT_EQ(next("button"), std::string("button ") + c.code + " 1");
      EXPECT_EQ(next("button"), std::string("button ") + c.code + " 0");
    }
  }

  // Each window hides the cursor while the pointer is over it: each output's picture is the
  // scene of its window, by index, and the primary one without an index.
  const struct {
    Json args;
    std::uint32_t w, h;
  } shots[] = {
      {Json::object(), 320, 240}, {{{"screen", 0}}, 320, 240}, {{{"screen", 1}}, 200, 160}};
  for (const auto& shot : shots) {
    const auto out = runner.run(screenshot(shot.args, runner.context()));
    ASSERT_TRUE(out.ok) << shot.args.dump() << ": " << out.text.substr(0, 200);
    EXPECT_EQ(scene_mismatches(out.text, shot.w, shot.h), 0U) << shot.args.dump();
  }
  EXPECT_EQ(runner.run(screenshot({{"screen", 2}}, runner.context())),
            ToolOutcome::failure("no screen with index 2 (screens are 0 to 1)"));

  // ASCII, accented letters, and characters that no keyboard layout of the user holds.
  const std::string text = "Hi, w\xC3\xB6rld! \xC3\xB1\xE2\x82\xAC \xE5\xAD\x97\xF0\x9F\x99\x82";
  EXPECT_EQ(runner.run(keyboard_type({{"text", text}}, runner.context())),
            ToolOutcome::success("Typed 16 chars"));
  std::string typed;
  for (std::size_t n = 0; n < 16; ++n) {
    const std::string line = next("key");
    ASSERT_FALSE(line.empty()) << "after " << typed;
    typed += line.substr(4);
  }
  EXPECT_EQ(typed, hex(text));
}

TEST_F(SwayTest, TextNeedingSeveralKeymapsArrivesExactly) {
  // More distinct characters than one keymap has keys for.
  std::string text;
  std::vector<std::string> chars;
  for (char32_t cp = 0x4E00; cp < 0x4E00 + kKeymapKeys + 20; ++cp) {
    std::string c;
    c.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    c.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    c.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    text += c;
  }
  text += "a";
  WlrInputBackend input(socket_);
  ASSERT_TRUE(input.type_text(text).ok());
  std::string typed;
  for (std::size_t n = 0; n < kKeymapKeys + 21; ++n) {
    const std::string line = next("key");
    ASSERT_FALSE(line.empty()) << "after " << n << " keys";
    typed += line.substr(4);
  }
  EXPECT_EQ(typed, hex(text));
}

// A call called off while it types: it stops between two characters, and the next call types.
TEST_F(SwayTest, TypingStopsBetweenCharacters) {
  const std::string text(200, 'a');
  WlrInputBackend input(socket_);
  std::atomic<bool> stop{false};
  Status typed = Ok{};
  std::thread typing([&] { typed = input.type_text_until(text, stop); });
  const std::string first = next("key");
  stop = true;
  typing.join();
  ASSERT_EQ(first, "key 61");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error(), kTypingStoppedText);
  ASSERT_TRUE(input.type_text("z").ok());
  std::size_t before = 1;
  for (std::string line = next("key"); line != "key 7a"; line = next("key")) {
    ASSERT_EQ(line, "key 61") << "after " << before << " keys";
    ++before;
  }
  EXPECT_LT(before, text.size());
}

// The choice made at start, when GDK reports Wayland: a compositor found through the usual
// environment (a socket name inside XDG_RUNTIME_DIR) and no session bus, hence no portal.
TEST_F(SwayTest, OnWaylandTheWlrootsBackendsAreChosen) {
  use_session_environment();
  const auto input = make_input_backend(true);
  EXPECT_NE(dynamic_cast<WlrInputBackend*>(input.get()), nullptr);
  const auto screen = make_screen_backend(true);
  EXPECT_NE(dynamic_cast<WlrScreenBackend*>(screen.get()), nullptr);
  // X11 sessions keep their backends whatever else runs.
  EXPECT_NE(dynamic_cast<XdoInputBackend*>(make_input_backend(false).get()), nullptr);
  EXPECT_NE(dynamic_cast<X11ScreenBackend*>(make_screen_backend(false).get()), nullptr);
  // And the chosen input reaches the window.
  ASSERT_TRUE(input->mouse_move(40, 30).ok());
  EXPECT_EQ(next("pointer"), "pointer 40.000 30.000");
}

// The usual sway set-up: a desktop portal runs, but with no backend for screenshots it offers
// none; and one that lists the interface yet refuses the call as not offered.
TEST_F(SwayTest, APortalWithoutScreenshotsLeavesThemToScreencopy) {
  for (const char* mode : {"no-screenshot", "unknown-interface"}) {
    testing::PrivateBus bus;
    ASSERT_TRUE(
        bus.start(CORVANE_PORTAL_STANDIN, {mode, "/nonexistent.png"}, desktop_portal_running));
    use_session_environment(bus.address());
    std::string chosen;
    const auto screen = make_screen_backend(true, &chosen);
    if (std::string(mode) == "no-screenshot") {
      EXPECT_EQ(chosen, "wlroots screencopy");
      EXPECT_NE(dynamic_cast<WlrScreenBackend*>(screen.get()), nullptr);
    } else {
      EXPECT_EQ(chosen,
                "the screenshot portal (version 2) with the compositor's outputs, else wlroots "
                "screencopy");
    }
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(scene_mismatches(shot(*screen, 1), 200, 160), 0U) << mode << " " << round;
    }
  }
}

// The portal hands over the whole layout at the largest scale (2): 720x320 pixels, the second
// output's 200x160 enlarged to 400x320 at 320, 0. Each output is cut out at its own pixels, and
// the file the portal left in /tmp is gone.
TEST_F(SwayTest, ThePortalsPictureOfTheLayoutIsCutToEachOutput) {
  const std::string file = "/tmp/corvane-sway-portal-" + std::to_string(getpid()) + ".png";
  testing::PrivateBus bus;
  ASSERT_TRUE(bus.start(CORVANE_PORTAL_STANDIN, {"success", file}, desktop_portal_running));
  use_session_environment(bus.address());
  const auto screen = make_screen_backend(true);
  ASSERT_NE(dynamic_cast<WaylandPortalScreenBackend*>(screen.get()), nullptr);
  RgbaImage layout;
  layout.width = 720;
  layout.height = 320;
  layout.pixels.assign(std::size_t{720} * 320 * 4, 0);
  const auto put = [&](std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
    std::uint8_t* p = layout.pixels.data() + (std::size_t{y} * 720 + x) * 4;
    p[0] = static_cast<std::uint8_t>(rgb >> 16);
    p[1] = static_cast<std::uint8_t>(rgb >> 8);
    p[2] = static_cast<std::uint8_t>(rgb);
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < 240; ++y) {
    for (std::uint32_t x = 0; x < 320; ++x) put(x, y, scene_pixel(x, y));
  }
  for (std::uint32_t y = 0; y < 320; ++y) {
    for (std::uint32_t x = 0; x < 400; ++x) put(320 + x, y, scene_pixel(x / 2, y / 2));
  }
  const auto png = encode_png(layout);
  ASSERT_TRUE(png.ok());
  const struct {
    int index;
    std::uint32_t w, h;
  } outputs[] = {{0, 320, 240}, {1, 200, 160}};
  for (const auto& o : outputs) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    EXPECT_EQ(scene_mismatches(shot(*screen, o.index), o.w, o.h), 0U) << o.index;
    EXPECT_FALSE(fs::exists(file)) << o.index;
  }
  std::error_code ignored;
  fs::remove(file, ignored);
}

// A seat with no keyboard or pointer of its own (headless, remote and kiosk sessions): each call
// brings its own devices, and the window asks for them only once the seat announces them.
class SwayWithoutDevicesTest : public SwayTest {
 protected:
  void SetUp() override {
    resident_devices_ = false;
    SwayTest::SetUp();
  }
};

TEST_F(SwayWithoutDevicesTest, TheFirstKeyAndTheFirstClickArrive) {
  WlrInputBackend input(socket_);
  for (const std::string text : {"abc", "xy"}) {
    ASSERT_TRUE(input.type_text(text).ok());
    std::string typed;
    for (std::size_t n = 0; n < text.size(); ++n) {
      const std::string line = next("key");
      ASSERT_FALSE(line.empty()) << "after " << typed;
      typed += line.substr(4);
    }
    EXPECT_EQ(typed, hex(text));
  }
  ASSERT_TRUE(input.mouse_move(100, 50).ok());
  // The window may first learn where the pointer was when its wl_pointer arrived.
  std::string seen = next("pointer");
  if (seen != "pointer 100.000 50.000") seen = next("pointer");
  EXPECT_EQ(seen, "pointer 100.000 50.000");
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(input.mouse_click(1, false).ok());
    EXPECT_EQ(next("button"), "button 272 1") << round;
    EXPECT_EQ(next("button"), "button 272 0") << round;
  }
}

TEST(Sway, NoCompositorGivesTheConnectionError) {
  WlrInputBackend input("/nonexistent/corvane-wayland-0");
  const char* text =
      "no connection could be established: (establishing a connection to the Wayland compositor "
      "was unsuccessful)";
  EXPECT_EQ(input.mouse_move(1, 2).error(), text);
  EXPECT_EQ(input.mouse_click(1, false).error(), text);
  EXPECT_EQ(input.type_text("a").error(), text);
  WlrScreenBackend screen("/nonexistent/corvane-wayland-0");
  EXPECT_EQ(screen.enumerate().error(), text);
}

}  // namespace
}  // namespace corvane::tools
