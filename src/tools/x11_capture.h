#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "tools/pixels.h"

namespace corvane::tools {

// Displays and pixels of an X11 server (X.Org, Xvfb, Xwayland) through libxcb.
//
// Enumeration: RandR 1.5 monitors in the server's order (the identifier is the monitor's name
// atom), or with an older RandR the active CRTCs in the server's order (the identifier is the
// CRTC's first output), or without RandR the whole root window (the identifier is the root
// window). Scale factor 1.0 throughout: X11 has no per-display scale.
//
// One connection is kept and reopened after it breaks: each capture then reuses the MIT-SHM
// segment instead of creating, attaching and faulting in megabytes anew, which costs more than
// the capture itself. Calls from several threads are serialised by a mutex, held only for the
// local round trips to the display server.
//
// X11Transfer::kSocket reads the pixels through the connection instead: for a process that takes
// one capture and exits, a new segment costs more than the transfer it saves.
enum class X11Transfer { kSharedMemory, kSocket };

class X11Screen {
 public:
  // display_name: an X display such as ":1"; empty means the DISPLAY environment variable.
  explicit X11Screen(std::string display_name = {},
                     X11Transfer transfer = X11Transfer::kSharedMemory);
  ~X11Screen();
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  Result<std::vector<DisplayInfo>> enumerate();
  // The display's rectangle, clipped to the root window, as RGBA with alpha 255.
  Result<RgbaImage> capture(const DisplayInfo& display);

  // Rows as they arrive, for a caller that works on the top of the picture while the rest is
  // still coming: called with 0 once the image has its final size (no pixel written yet), then
  // with the number of complete rows, growing, the last call with the image's height. Runs on
  // the capturing thread with this screen's lock held: it must not call back into the screen.
  using RowsArrived = std::function<void(std::uint32_t rows)>;
  // capture() into the caller's image, which is resized here and not moved or resized again
  // (after an error its pixels are unspecified). Through the socket the rows arrive strip by
  // strip; through shared memory all at the end.
  Status capture_into(const DisplayInfo& display, RgbaImage& image, const RowsArrived& arrived);

 private:
  Status connect_locked();
  void disconnect_locked();
  void release_shm_locked();
  Status capture_locked(const DisplayInfo& display, RgbaImage& image, const RowsArrived& arrived);

  std::mutex mutex_;
  std::string display_name_;
  X11Transfer transfer_;
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  bool shm_usable_ = false;
  std::uint32_t shm_seg_ = 0;
  int shm_id_ = -1;
  void* shm_addr_ = nullptr;
  std::size_t shm_size_ = 0;
};

}  // namespace corvane::tools
