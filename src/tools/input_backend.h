#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace corvane::tools {

// Failure texts that every input backend gives for the same situation.
inline constexpr char kMoveFailedText[] = "simulating input failed: (unable to move the mouse)";
inline constexpr char kClickFailedText[] =
    "simulating input failed: (unable to enter mouse button)";
inline constexpr char kTypeFailedText[] = "simulating input failed: (unable to enter text)";
inline constexpr char kNulInTextText[] =
    "you tried to simulate invalid input: (the text to enter contained a NULL byte "
    "('\\0\xE2\x80\x99), which is not allowed)";
// What typing that was told to stop reports (the call was cancelled; nobody reads the answer).
inline constexpr char kTypingStoppedText[] = "typing was stopped";

// Synthetic pointer and keyboard input (libxdo, or a fake). Every call blocks and runs on the
// pool for blocking work; each opens and closes its own display connection. Errors carry the
// full texts the AI sees ("no connection could be established: (...)" and so on).
// Where a pointer move left the pointer, in the coordinates mouse_move takes.
struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Moves the pointer to (x, y), or as near as the screens allow, and says where it went.
  virtual Result<PointerPosition> mouse_move(std::int32_t x, std::int32_t y) = 0;
  // button: 1 left, 2 middle, 3 right. A double click waits 50 ms between the two clicks.
  virtual Status mouse_click(int button, bool double_click) = 0;
  // Text is UTF-8. After opening its connection the backend answers empty text with success
  // and text holding U+0000 with the invalid-input error, typing nothing.
  virtual Status type_text(std::string_view text) = 0;
  // type_text that ends between two characters once stop is set (kTypingStoppedText). The
  // default cannot stop: it types the whole text.
  virtual Status type_text_until(std::string_view text, const std::atomic<bool>& stop) {
    (void)stop;
    return type_text(text);
  }
};

}  // namespace corvane::tools
