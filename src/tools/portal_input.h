#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/input_backend.h"
#include "tools/wayland_outputs.h"

namespace corvane::tools {

namespace portal {
class Bus;
}

// True when the desktop portal on the bus at address (empty: the session bus) serves
// org.freedesktop.portal.RemoteDesktop.
bool remote_desktop_portal_available(const std::string& bus_address);

// Synthetic input through the desktop's RemoteDesktop portal (GNOME, KDE). The first call
// opens one remote desktop session (keyboard and pointer, with a monitor stream of ScreenCast
// for absolute pointer motion) and keeps it, and its bus connection, until the portal closes it
// or the program ends; the next call after a close opens a new one. Opening it shows the
// desktop's permission dialog: the call waits for the user's answer at most `timeout` per step.
// The portal's restore token is kept in memory only, so that a new session of the same run is
// granted without asking again.
//
// Calls may come from any thread; they are serialised by a lock that is held across the local
// D-Bus traffic of the call, including the wait for the dialog (the connection task makes one
// call at a time, so nothing else waits on it).
class PortalInputBackend : public InputBackend {
 public:
  // The compositor's outputs, for the mapping of desktop points onto the streams' logical
  // layout (wayland_outputs.h); an empty list maps points unchanged.
  using OutputSource = std::function<std::vector<WaylandOutput>()>;

  // places: where the outputs sit in the desktop space, shared with the screen backend (null:
  // each output placed as if seen for the first time).
  PortalInputBackend(std::string bus_address, std::chrono::milliseconds timeout,
                     OutputSource outputs, std::shared_ptr<OutputPlaces> places = nullptr);
  ~PortalInputBackend() override;
  PortalInputBackend(const PortalInputBackend&) = delete;
  PortalInputBackend& operator=(const PortalInputBackend&) = delete;

  Result<PointerPosition> mouse_move(std::int32_t x, std::int32_t y) override;
  Status mouse_click(int button, bool double_click) override;
  Status type_text(std::string_view text) override;
  Status type_text_until(std::string_view text, const std::atomic<bool>& stop) override;

  // One ScreenCast stream of the session: its PipeWire node and where it lies in the logical
  // layout.
  struct Stream {
    std::uint32_t node = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };

 private:
  Status open_session_locked();
  void close_session_locked();
  // Calls a Notify* method of the session; false when the portal refused it.
  bool notify_locked(const char* method, const std::function<void(void*)>& append);

  std::string bus_address_;
  std::chrono::milliseconds timeout_;
  OutputSource outputs_;
  std::shared_ptr<OutputPlaces> places_;

  std::mutex mutex_;
  std::unique_ptr<portal::Bus> bus_;
  std::string session_;  // the session's object path; empty while there is none
  bool closed_ = false;  // the portal closed the session
  std::vector<Stream> streams_;
  std::string restore_token_;
};

// The stream that holds logical point p, or the nearest point of the nearest stream; the
// stream's index and p in its own coordinates. Empty streams give index 0 and p unchanged.
struct StreamPoint {
  std::size_t index = 0;
  double x = 0;
  double y = 0;
};
StreamPoint point_in_streams(const std::vector<PortalInputBackend::Stream>& streams,
                             LogicalPoint p);

}  // namespace corvane::tools
