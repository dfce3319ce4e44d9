#include "tools/xdo_input.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
extern "C" {
#include <xdo.h>
}
// Xlib defines Status as a macro, which hides corvane::Status.
#undef Status

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace corvane::tools {
namespace {

const char kNoConnection[] =
    "no connection could be established: (establishing a connection to the display name was "
    "unsuccessful)";

// One display connection with libxdo on it, closed on destruction. With need_xtest and no XTEST
// extension, libxdo is not started at all (it would only print a warning); xdo() is then null.
class Session {
 public:
  explicit Session(bool need_xtest) {
    // Opening the display here rather than through xdo_new keeps libxdo from printing to
    // standard error when there is no display.
    const char* name =
        std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): nothing calls setenv
    if (name == nullptr || *name == '\0') return;
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    int opcode = 0;
    int event = 0;
    int error = 0;
    has_xtest_ = XQueryExtension(display_, "XTEST", &opcode, &event, &error) != 0;
    if (need_xtest && !has_xtest_) return;
    xdo_ = xdo_new_with_opened_display(display_, nullptr, 1);
    if (xdo_ == nullptr) {
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  ~Session() {
    if (xdo_ != nullptr) {
      xdo_free(xdo_);  // closes the display too
    } else if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True when the display connection is open.
  explicit operator bool() const { return display_ != nullptr; }
  xdo_t* xdo() const { return xdo_; }
  Display* display() const { return display_; }
  bool has_xtest() const { return has_xtest_; }

 private:
  Display* display_ = nullptr;
  xdo_t* xdo_ = nullptr;
  bool has_xtest_ = false;
};

int clamp16(std::int32_t v) {
  if (v < -32768) return -32768;
  if (v > 32767) return 32767;
  return v;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t cp = 0xFFFD;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 >> 5) == 0x6) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 >> 4) == 0xE) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 >> 3) == 0x1E) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (i + len > text.size()) {
      out.push_back(0xFFFD);
      break;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b >> 6) != 0x2) {
        cp = 0xFFFD;
        len = k;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

unsigned long keysym_for_code_point(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // Latin-1 key symbols equal their code points; every other character has the Unicode form.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000UL | cp;
}

unsigned typing_delay_us(Display* display, unsigned long keysym) {
  return XKeysymToKeycode(display, keysym) != 0 ? kTypeDelayMappedUs : kTypeDelayUnmappedUs;
}

Result<PointerPosition> XdoInputBackend::mouse_move(std::int32_t x, std::int32_t y) {
  const Session session(false);
  if (!session) return make_error(kNoConnection);
  if (xdo_move_mouse(session.xdo(), clamp16(x), clamp16(y), 0) != 0)
    return make_error(kMoveFailedText);
  // The server stops the pointer at the screen's edge: the answer is where it is now.
  int at_x = 0;
  int at_y = 0;
  int screen = 0;
  if (xdo_get_mouse_location(session.xdo(), &at_x, &at_y, &screen) != 0)
    return make_error(kMoveFailedText);
  return PointerPosition{at_x, at_y};
}

Status XdoInputBackend::mouse_click(int button, bool double_click) {
  const Session session(true);
  if (!session) return make_error(kNoConnection);
  if (!session.has_xtest()) return make_error(kClickFailedText);
  if (xdo_click_window(session.xdo(), CURRENTWINDOW, button) != 0)
    return make_error(kClickFailedText);
  if (double_click) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (xdo_click_window(session.xdo(), CURRENTWINDOW, button) != 0)
      return make_error(kClickFailedText);
  }
  return Ok{};
}

Status XdoInputBackend::type_text(std::string_view text) {
  const std::atomic<bool> never{false};
  return type_text_until(text, never);
}

Status XdoInputBackend::type_text_until(std::string_view text, const std::atomic<bool>& stop) {
  const Session session(true);
  if (!session) return make_error(kNoConnection);
  if (text.empty()) return Ok{};
  if (text.find('\0') != std::string_view::npos) return make_error(kNulInTextText);
  if (!session.has_xtest()) return make_error(kTypeFailedText);
  Display* display = session.display();
  for (const char32_t cp : decode_utf8(text)) {
    if (stop.load(std::memory_order_relaxed)) return make_error(kTypingStoppedText);
    const unsigned long keysym = keysym_for_code_point(cp);
    // Unicode key symbols are named "U" and hex digits; XKeysymToString would allocate that
    // name anew on every call and never free it.
    char unicode_name[24];
    const char* name = nullptr;
    if (keysym >= 0x01000000UL) {
      (void)std::snprintf(unicode_name, sizeof(unicode_name), "U%04lX", keysym - 0x01000000UL);
      name = unicode_name;
    } else {
      name = XKeysymToString(keysym);
    }
    if (name == nullptr) return make_error(kTypeFailedText);
    const unsigned delay = typing_delay_us(display, keysym);
    if (xdo_send_keysequence_window(session.xdo(), CURRENTWINDOW, name, delay) != 0) {
      return make_error(kTypeFailedText);
    }
  }
  return Ok{};
}

}  // namespace corvane::tools
