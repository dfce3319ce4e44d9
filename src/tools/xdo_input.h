#pragma once

#include <string>
#include <string_view>

#include "tools/input_backend.h"

// Xlib's display connection (its Display), declared without Xlib's header, whose macros (Status,
// None, Bool) would hide names of ours.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name

namespace corvane::tools {

// Synthetic input through libxdo on the X display named by DISPLAY. Each call opens its own
// display connection and closes it before returning; calls may run on any thread at once.
//
// Where libxdo 3.20160805 misbehaves, this class works around it:
// - coordinates: libxdo cuts them to 16 bits (65636 lands on 100), so they are clamped to the
//   signed 16-bit range first and the server stops the pointer at the screen's edge;
// - without the XTEST extension libxdo reports typed text as success although nothing arrives:
//   clicks and typing check for XTEST and fail;
// - xdo_enter_text_window decodes with the process locale after calling setlocale(LC_CTYPE, ""),
//   which changes the locale of every thread and stops at the first non-ASCII character under a
//   non-UTF-8 locale: text is decoded here as UTF-8 and sent one key symbol at a time through
//   xdo_send_keysequence_window, which does not touch the locale;
// - a character missing from the keymap is typed on a temporarily rebound key, and clients lose
//   it at short delays: such characters get a longer delay than the usual 12 ms.
class XdoInputBackend : public InputBackend {
 public:
  Result<PointerPosition> mouse_move(std::int32_t x, std::int32_t y) override;
  Status mouse_click(int button, bool double_click) override;
  Status type_text(std::string_view text) override;
  Status type_text_until(std::string_view text, const std::atomic<bool>& stop) override;
};

// Per-character delays of type_text, in microseconds.
inline constexpr unsigned kTypeDelayMappedUs = 12000;
inline constexpr unsigned kTypeDelayUnmappedUs = 30000;

// The delay type_text gives the key symbol keysym on display: the short one when the keymap
// has it, the long one otherwise.
unsigned typing_delay_us(_XDisplay* display, unsigned long keysym);

// The code points that type_text types for text: well-formed UTF-8 decoded, a malformed byte
// yielding U+FFFD and skipped.
std::u32string decode_utf8(std::string_view text);

// The key symbol that types code point cp, as libxdo's text entry maps it.
unsigned long keysym_for_code_point(char32_t cp);

}  // namespace corvane::tools
