#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/input_backend.h"
#include "tools/wayland_outputs.h"

namespace corvane::tools {

// Synthetic input on wlroots compositors (sway and its family) through the virtual-pointer and
// virtual-keyboard protocols. Each call connects to the compositor, creates its devices, sends
// its events, waits until the compositor has handled them and disconnects; calls may run on
// any thread at once.
//
// Pointer positions are points of the desktop space of wayland_outputs.h (output pixels), so
// mouse_move reaches the pixel that a screenshot shows at those coordinates. Text is typed with
// a keymap of our own, uploaded with the keys: every character of the text sits on a key of its
// own without modifiers, so characters that the user's layout lacks arrive like any other.
class WlrInputBackend : public InputBackend {
 public:
  // display: as WAYLAND_DISPLAY (empty: the environment's).
  // places: where the outputs sit in the desktop space, shared with the screen backend.
  explicit WlrInputBackend(std::string display = {},
                           std::shared_ptr<OutputPlaces> places = std::make_shared<OutputPlaces>())
      : display_(std::move(display)), places_(std::move(places)) {}

  Result<PointerPosition> mouse_move(std::int32_t x, std::int32_t y) override;
  Status mouse_click(int button, bool double_click) override;
  Status type_text(std::string_view text) override;
  Status type_text_until(std::string_view text, const std::atomic<bool>& stop) override;

 private:
  std::string display_;
  std::shared_ptr<OutputPlaces> places_;
};

// The text of an XKB keymap (format v1) with keysyms[i] on keycode kFirstKeycode + i, one level,
// no modifiers. At most kKeymapKeys keysyms.
inline constexpr std::uint32_t kFirstKeycode = 9;
inline constexpr std::size_t kKeymapKeys = 247;  // keycodes 9..255, which X11 clients can read
std::string keymap_text(const std::vector<std::uint32_t>& keysyms);

}  // namespace corvane::tools
