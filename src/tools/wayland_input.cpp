#include "tools/wayland_input.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "tools/wayland_client.h"
#include "tools/xdo_input.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace corvane::tools {
namespace {

// Absolute motion is a fraction x / x_extent of the layout; 1/256 of a logical pixel keeps the
// pixel of a scaled output exact (wl_fixed has the same resolution).
constexpr double kSubpixel = 256.0;

std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct PointerDeleter {
  void operator()(zwlr_virtual_pointer_v1* p) const { zwlr_virtual_pointer_v1_destroy(p); }
};
using VirtualPointer = std::unique_ptr<zwlr_virtual_pointer_v1, PointerDeleter>;

struct KeyboardDeleter {
  void operator()(zwp_virtual_keyboard_v1* k) const { zwp_virtual_keyboard_v1_destroy(k); }
};
using VirtualKeyboard = std::unique_ptr<zwp_virtual_keyboard_v1, KeyboardDeleter>;

VirtualPointer make_pointer(const WaylandConnection& c) {
  if (c.pointer_manager() == nullptr) return nullptr;
  return VirtualPointer(
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(c.pointer_manager(), c.seat()));
}

std::uint32_t fraction(double offset, double extent) {
  return static_cast<std::uint32_t>(std::clamp(std::llround(offset * kSubpixel), 0LL,
                                               static_cast<long long>(extent * kSubpixel)));
}

// Sends keymap as the keyboard's keymap (a sealed memory file the compositor maps).
bool upload_keymap(zwp_virtual_keyboard_v1* keyboard, const std::string& keymap) {
  const int fd = memfd_create("corvane-keymap", MFD_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t size = keymap.size() + 1;  // with its terminating NUL, as XKB readers expect
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, keymap.c_str() + done, size - done);
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // The request carries a duplicate of the descriptor.
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                 static_cast<std::uint32_t>(size));
  close(fd);
  zwp_virtual_keyboard_v1_modifiers(keyboard, 0, 0, 0, 0);
  return true;
}

// How long the compositor has to announce a new device on the seat before the call gives up.
constexpr std::chrono::milliseconds kDeviceWait{2000};
// After a new device was announced: the time windows get to ask for theirs. The compositor tells
// every client at once, and nothing tells us when a window has asked; a window that is slower
// than this loses the first events.
constexpr std::chrono::milliseconds kWindowsAsk{100};

void keyboard_keymap(void* data, wl_keyboard* /*keyboard*/, std::uint32_t /*format*/, int fd,
                     std::uint32_t /*size*/) {
  close(fd);
  *static_cast<bool*>(data) = true;
}
void keyboard_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyboard_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
}
void keyboard_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t, std::uint32_t) {}
const wl_keyboard_listener kKeyboardListener = {keyboard_keymap, keyboard_enter,     keyboard_leave,
                                                keyboard_key,    keyboard_modifiers, nullptr};

// On a seat that had no device of this kind, a window asks for its wl_keyboard or wl_pointer
// only when the seat announces the capability that our new device brings, and events sent
// before it did reach no window. Waits until the capability is announced and, for a keyboard,
// until the compositor hands the seat's keymap to a keyboard of our own as it does to every
// window that asks; then gives the windows, told at the same moment, kWindowsAsk to ask too.
// True at once when the seat already had such a device; false when the device was never
// announced.
bool wait_until_seat_takes(WaylandConnection& c, std::uint32_t capability, bool had_it) {
  if (had_it) return c.round_trip();
  if (!c.dispatch_until([&] { return (c.seat_capabilities() & capability) != 0; }, kDeviceWait)) {
    return false;
  }
  const auto let_windows_ask = [&] {
    (void)c.dispatch_until([] { return false; }, kWindowsAsk);
    return c.round_trip();
  };
  if (capability != WL_SEAT_CAPABILITY_KEYBOARD) return let_windows_ask();
  bool keymap = false;
  wl_keyboard* own = wl_seat_get_keyboard(c.seat());
  wl_keyboard_add_listener(own, &kKeyboardListener, &keymap);
  const bool seen = c.dispatch_until([&] { return keymap; }, kDeviceWait) && let_windows_ask();
  wl_keyboard_destroy(own);
  return seen;
}

}  // namespace

std::string keymap_text(const std::vector<std::uint32_t>& keysyms) {
  std::string codes;
  std::string symbols;
  for (std::size_t i = 0; i < keysyms.size() && i < kKeymapKeys; ++i) {
    const std::string code = std::to_string(kFirstKeycode + i);
    codes += "  <K" + code + "> = " + code + ";\n";
    char name[64];
    if (xkb_keysym_get_name(keysyms[i], name, sizeof(name)) <= 0) {
      (void)std::snprintf(name, sizeof(name), "0x%x", static_cast<unsigned>(keysyms[i]));
    }
    symbols += "  key <K" + code + "> { [ " + name + " ] };\n";
  }
  return "xkb_keymap {\n"
         "xkb_keycodes \"corvane\" {\n  minimum = 8;\n  maximum = 255;\n" +
         codes +
         "};\n"
         "xkb_types \"corvane\" {\n"
         "  type \"ONE_LEVEL\" {\n    modifiers = none;\n    level_name[Level1] = \"Any\";\n  };\n"
         "};\n"
         "xkb_compatibility \"corvane\" {\n};\n"
         "xkb_symbols \"corvane\" {\n" +
         symbols + "};\n};\n";
}

Result<PointerPosition> WlrInputBackend::mouse_move(std::int32_t x, std::int32_t y) {
  WaylandConnection c(display_);
  if (!c) return make_error(kNoCompositorText);
  const bool had_pointer = (c.seat_capabilities() & WL_SEAT_CAPABILITY_POINTER) != 0;
  const VirtualPointer pointer = make_pointer(c);
  if (!pointer) return make_error(kMoveFailedText);
  if (!wait_until_seat_takes(c, WL_SEAT_CAPABILITY_POINTER, had_pointer)) {
    return make_error(kMoveFailedText);
  }
  const std::vector<PlacedOutput> places = places_->place(c.outputs());
  const LogicalPoint point = desktop_to_logical(c.outputs(), places, x, y);
  const LogicalBox box = logical_layout(c.outputs());
  const double width = std::max(box.width, 1.0);
  const double height = std::max(box.height, 1.0);
  zwlr_virtual_pointer_v1_motion_absolute(pointer.get(), now_ms(), fraction(point.x - box.x, width),
                                          fraction(point.y - box.y, height),
                                          static_cast<std::uint32_t>(width * kSubpixel),
                                          static_cast<std::uint32_t>(height * kSubpixel));
  zwlr_virtual_pointer_v1_frame(pointer.get());
  if (!c.round_trip()) return make_error(kMoveFailedText);
  return went_to(places, x, y);
}

Status WlrInputBackend::mouse_click(int button, bool double_click) {
  WaylandConnection c(display_);
  if (!c) return make_error(kNoCompositorText);
  const bool had_pointer = (c.seat_capabilities() & WL_SEAT_CAPABILITY_POINTER) != 0;
  const VirtualPointer pointer = make_pointer(c);
  if (!pointer) return make_error(kClickFailedText);
  if (!wait_until_seat_takes(c, WL_SEAT_CAPABILITY_POINTER, had_pointer)) {
    return make_error(kClickFailedText);
  }
  const std::uint32_t code = button == 2 ? BTN_MIDDLE : button == 3 ? BTN_RIGHT : BTN_LEFT;
  const auto click = [&] {
    zwlr_virtual_pointer_v1_button(pointer.get(), now_ms(), code, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(pointer.get());
    zwlr_virtual_pointer_v1_button(pointer.get(), now_ms(), code, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer.get());
    return c.round_trip();
  };
  if (!click()) return make_error(kClickFailedText);
  if (double_click) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!click()) return make_error(kClickFailedText);
  }
  return Ok{};
}

Status WlrInputBackend::type_text(std::string_view text) {
  const std::atomic<bool> never{false};
  return type_text_until(text, never);
}

Status WlrInputBackend::type_text_until(std::string_view text, const std::atomic<bool>& stop) {
  WaylandConnection c(display_);
  if (!c) return make_error(kNoCompositorText);
  if (text.empty()) return Ok{};
  if (text.find('\0') != std::string_view::npos) return make_error(kNulInTextText);
  if (c.keyboard_manager() == nullptr || c.seat() == nullptr) return make_error(kTypeFailedText);
  const bool had_keyboard = (c.seat_capabilities() & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
  const VirtualKeyboard keyboard(
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.keyboard_manager(), c.seat()));
  bool announced = false;

  const std::u32string points = decode_utf8(text);
  std::size_t i = 0;
  while (i < points.size()) {
    // One keymap for as many of the next characters as it has keys for.
    std::vector<std::uint32_t> keysyms;
    std::map<std::uint32_t, std::uint32_t> keycode_of;
    std::size_t end = i;
    for (; end < points.size(); ++end) {
      const auto keysym = static_cast<std::uint32_t>(keysym_for_code_point(points[end]));
      if (keycode_of.count(keysym) != 0) continue;
      if (keysyms.size() == kKeymapKeys) break;
      keycode_of[keysym] = kFirstKeycode + static_cast<std::uint32_t>(keysyms.size());
      keysyms.push_back(keysym);
    }
    if (!upload_keymap(keyboard.get(), keymap_text(keysyms))) return make_error(kTypeFailedText);
    // The compositor takes a virtual keyboard onto the seat once it has a keymap.
    if (!announced && !wait_until_seat_takes(c, WL_SEAT_CAPABILITY_KEYBOARD, had_keyboard)) {
      return make_error(kTypeFailedText);
    }
    announced = true;
    for (; i < end; ++i) {
      if (stop.load(std::memory_order_relaxed)) return make_error(kTypingStoppedText);
      // Evdev codes are XKB keycodes minus 8.
      const std::uint32_t key =
          keycode_of[static_cast<std::uint32_t>(keysym_for_code_point(points[i]))] - 8;
      zwp_virtual_keyboard_v1_key(keyboard.get(), now_ms(), key, WL_KEYBOARD_KEY_STATE_PRESSED);
      zwp_virtual_keyboard_v1_key(keyboard.get(), now_ms(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
      if (wl_display_flush(c.display()) < 0) return make_error(kTypeFailedText);
      std::this_thread::sleep_for(std::chrono::microseconds(kTypeDelayMappedUs));
    }
  }
  if (!c.round_trip()) return make_error(kTypeFailedText);
  return Ok{};
}

}  // namespace corvane::tools
