#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/desktop_tools.h"
#include "tools/screen_test_util.h"
#include "tools/screen_xvfb.h"
#include "tools/xdo_input.h"

// Last: its macros (None, Bool, Status) would break the headers above. Status hides ours.
#include <X11/Xlib.h>
#undef Status

namespace corvane::tools {
namespace {

using testing::AsyncRunner;
using testing::ScopedDisplay;
using testing::Xvfb;

struct Pointer {
  int x = -1;
  int y = -1;
};

Pointer query_pointer(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Pointer p;
  if (auto* r = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr)) {
    p.x = r->root_x;
    p.y = r->root_y;
    std::free(r);
  }
  xcb_disconnect(c);
  return p;
}

// A focused window that records the buttons pressed in it and the text typed into it. Key codes
// are translated with the keyboard mapping current when they arrive, re-read on MappingNotify,
// as a real client does.
class RecordingWindow {
 public:
  explicit RecordingWindow(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 300, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    xcb_map_window(c_, window_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_warp_pointer(c_, XCB_NONE, screen->root, 0, 0, 0, 0, 50, 50);
    read_mapping();
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    reader_ = std::thread([this] { run(); });
  }
  ~RecordingWindow() {
    stop_ = true;
    // Wake the reader with an event to ourselves (an empty mask sends it to the window's creator).
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.window = window_;
    ev.format = 32;
    xcb_send_event(c_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
    reader_.join();
    xcb_disconnect(c_);
  }

  // What has arrived once at least at_least buttons (characters) have, or after a generous
  // bound: the server delivers the events on this window's own connection, later than the
  // tool's answer.
  std::vector<int> buttons(std::size_t at_least) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kArrivalBound, [&] { return buttons_.size() >= at_least; });
    return buttons_;
  }
  std::u32string text(std::size_t at_least) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kArrivalBound, [&] { return text_.size() >= at_least; });
    return text_;
  }

 private:
  void read_mapping() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_keycode_ = setup->min_keycode;
    auto* r = xcb_get_keyboard_mapping_reply(
        c_,
        xcb_get_keyboard_mapping(
            c_, setup->min_keycode,
            static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    if (r == nullptr) return;
    per_ = r->keysyms_per_keycode;
    const auto* syms = xcb_get_keyboard_mapping_keysyms(r);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
  }
  static char32_t to_char(std::uint32_t keysym) {
    if (keysym == 0xFF0D) return U'\n';
    if (keysym >= 0x01000000) return keysym - 0x01000000;
    if (keysym == 0x20AC) return U'\u20AC';
    return keysym;
  }
  void run() {
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c_)) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_MAPPING_NOTIFY) {
        read_mapping();
      } else if (type == XCB_BUTTON_PRESS) {
        const std::lock_guard lock(mutex_);
        buttons_.push_back(reinterpret_cast<xcb_button_press_event_t*>(ev)->detail);
        arrived_.notify_all();
      } else if (type == XCB_KEY_PRESS) {
        const auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
        const std::size_t base = std::size_t(key->detail - min_keycode_) * per_;
        std::uint32_t sym = 0;
        if (base + 1 < keysyms_.size()) {
          sym = (key->state & XCB_MOD_MASK_SHIFT) != 0 && keysyms_[base + 1] != 0
                    ? keysyms_[base + 1]
                    : keysyms_[base];
        }
        // Modifier keys that xdo presses around a character are not text.
        const bool modifier = sym >= 0xFFE1 && sym <= 0xFFEE;
        if (sym != 0 && !modifier) {
          const std::lock_guard lock(mutex_);
          text_.push_back(to_char(sym));
          arrived_.notify_all();
        }
      } else if (type == XCB_CLIENT_MESSAGE && stop_) {
        std::free(ev);
        return;
      }
      std::free(ev);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  static constexpr std::chrono::seconds kArrivalBound{10};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int> buttons_;
  std::u32string text_;
  std::uint8_t min_keycode_ = 8;
  std::size_t per_ = 1;
  std::vector<std::uint32_t> keysyms_;
};

class XdoDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.name().empty());
    display_.emplace(server_.name());
    runner_.context().input = &input_;
  }
  ToolOutcome run(boost::asio::awaitable<ToolOutcome> body) { return runner_.run(std::move(body)); }

  Xvfb server_{"640x480x24"};
  std::optional<ScopedDisplay> display_;
  XdoInputBackend input_;
  AsyncRunner runner_;
};

// The answer says where the pointer went: a point beyond the screen is reported at its edge.
TEST_F(XdoDesktop, MouseMoveLandsWhereAskedOrStopsAtTheEdge) {
  struct Case {
    Json args;
    std::string text;
    int x;
    int y;
  };
  const std::vector<Case> cases = {
      {Json{{"x", 10.9}, {"y", 20}}, "Moved mouse to (10, 20)", 10, 20},
      {Json{{"x", 1e12}, {"y", 0}}, "Moved mouse to (639, 0)", 639, 0},
      {Json{{"x", 65636}, {"y", 5}}, "Moved mouse to (639, 5)", 639, 5},
      {Json{{"x", 300}, {"y", 70000}}, "Moved mouse to (300, 479)", 300, 479},
      {Json{{"x", -3.7}, {"y", -1e12}}, "Moved mouse to (0, 0)", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(mouse_move(c.args, runner_.context())), ToolOutcome::success(c.text));
    const Pointer p = query_pointer(server_.name());
    EXPECT_EQ(p.x, c.x) << c.text;
    EXPECT_EQ(p.y, c.y) << c.text;
  }
}

TEST_F(XdoDesktop, ClicksArriveWithTheSelectedButton) {
  RecordingWindow window(server_.name());
  EXPECT_EQ(run(mouse_click(Json{{"button", "Right"}}, runner_.context())),
            ToolOutcome::success("Clicked Right"));
  EXPECT_EQ(run(mouse_click(Json{{"button", "right"}}, runner_.context())),
            ToolOutcome::success("Clicked right"));
  EXPECT_EQ(run(mouse_click(Json{{"button", "middle"}, {"double", "true"}}, runner_.context())),
            ToolOutcome::success("Clicked middle"));
  EXPECT_EQ(run(mouse_click(Json{{"double", true}}, runner_.context())),
            ToolOutcome::success("Clicked left"));
  EXPECT_EQ(window.buttons(5), (std::vector<int>{1, 3, 2, 1, 1}));
}

TEST_F(XdoDesktop, TypedTextArrivesIncludingCharactersOutsideTheKeymap) {
  // Under the C locale, as when the user's locale is not UTF-8: libxdo's own text entry would
  // stop at the first non-ASCII character and switch the process locale.
  const char* old_lc_all = std::getenv("LC_ALL");
  const std::string saved = old_lc_all == nullptr ? "" : old_lc_all;
  setenv("LC_ALL", "C.UTF-8", 1);
  std::setlocale(LC_ALL, "C");
  RecordingWindow window(server_.name());
  const std::string text = "Hi A+b \xC3\xA9\xE2\x82\xAC!\n";
  EXPECT_EQ(run(keyboard_type(Json{{"text", text}}, runner_.context())),
            ToolOutcome::success("Typed 11 chars"));
  EXPECT_EQ(window.text(11), U"Hi A+b \u00E9\u20AC!\n");
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  if (old_lc_all == nullptr) {
    unsetenv("LC_ALL");
  } else {
    setenv("LC_ALL", saved.c_str(), 1);
  }
}

TEST_F(XdoDesktop, EmptyTextAndNulTexts) {
  EXPECT_EQ(run(keyboard_type(Json{{"text", ""}}, runner_.context())),
            ToolOutcome::success("Typed 0 chars"));
  EXPECT_EQ(run(keyboard_type(Json{{"text", std::string("a\0b", 3)}}, runner_.context())),
            ToolOutcome::failure(
                "you tried to simulate invalid input: (the text to enter contained a NULL "
                "byte ('\\0\xE2\x80\x99), which is not allowed)"));
}

TEST_F(XdoDesktop, CharactersMissingFromTheKeymapGetTheLongerDelay) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  std::vector<unsigned> delays;
  for (const char32_t cp : decode_utf8("a\xC3\xA9Z\xE2\x82\xAC\n"))
    delays.push_back(typing_delay_us(display, keysym_for_code_point(cp)));
  XCloseDisplay(display);
  // Xvfb's default keymap is a US one: no e acute, no euro sign.
  EXPECT_EQ(delays, (std::vector<unsigned>{12000, kTypeDelayUnmappedUs, 12000, kTypeDelayUnmappedUs,
                                           12000}));
  EXPECT_GE(kTypeDelayUnmappedUs, 25000U);
}

TEST(XdoDesktopWithoutDisplay, EveryToolGivesTheConnectionError) {
  const ScopedDisplay no_display("");
  XdoInputBackend input;
  AsyncRunner runner;
  runner.context().input = &input;
  const auto expected = ToolOutcome::failure(
      "no connection could be established: (establishing a connection to the display name was "
      "unsuccessful)");
  EXPECT_EQ(runner.run(mouse_move(Json{{"x", 1}, {"y", 1}}, runner.context())), expected);
  EXPECT_EQ(runner.run(mouse_click(Json(), runner.context())), expected);
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", "a"}}, runner.context())), expected);
  // The connection is opened before the text is looked at.
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", std::string("\0", 1)}}, runner.context())),
            expected);
}

TEST(XdoDesktopWithoutXtest, ClickAndTypeFailInsteadOfPretending) {
  Xvfb server("320x200x24", {"-extension", "XTEST"});
  ASSERT_FALSE(server.name().empty());
  const ScopedDisplay display(server.name());
  XdoInputBackend input;
  AsyncRunner runner;
  runner.context().input = &input;
  EXPECT_EQ(runner.run(mouse_click(Json(), runner.context())),
            ToolOutcome::failure("simulating input failed: (unable to enter mouse button)"));
  EXPECT_EQ(runner.run(keyboard_type(Json{{"text", "abc"}}, runner.context())),
            ToolOutcome::failure("simulating input failed: (unable to enter text)"));
  // Moving the pointer needs no XTEST.
  EXPECT_EQ(runner.run(mouse_move(Json{{"x", 5}, {"y", 6}}, runner.context())),
            ToolOutcome::success("Moved mouse to (5, 6)"));
  const Pointer p = query_pointer(server.name());
  EXPECT_EQ(p.x, 5);
  EXPECT_EQ(p.y, 6);
}

}  // namespace
}  // namespace corvane::tools
