#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tools/wayland_outputs.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct wl_output;
struct zxdg_output_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_screencopy_manager_v1;

namespace corvane::tools {

// The failure text of every Wayland call when the compositor cannot be reached.
inline constexpr char kNoCompositorText[] =
    "no connection could be established: (establishing a connection to the Wayland compositor "
    "was unsuccessful)";

// One connection to a Wayland compositor with the globals Corvane uses bound, closed on
// destruction. Not thread-safe: one thread uses it from open to close. Each tool call opens its
// own, so a restarted compositor costs nothing but the call that saw it go.
class WaylandConnection {
 public:
  // display: a socket name or absolute path as in WAYLAND_DISPLAY; empty means the environment's.
  // Binds the globals and reads every output's description before returning.
  explicit WaylandConnection(const std::string& display);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  // True when the compositor answered the registry round trip.
  explicit operator bool() const { return display_ != nullptr; }

  wl_display* display() const { return display_; }
  wl_seat* seat() const { return seat_; }
  // The seat's wl_seat.capability bits as last announced to this connection (events are read
  // by round_trip and dispatch_until).
  std::uint32_t seat_capabilities() const { return seat_capabilities_; }
  void set_seat_capabilities(std::uint32_t capabilities) { seat_capabilities_ = capabilities; }
  wl_shm* shm() const { return shm_; }
  zwlr_virtual_pointer_manager_v1* pointer_manager() const { return pointer_manager_; }
  zwp_virtual_keyboard_manager_v1* keyboard_manager() const { return keyboard_manager_; }
  zwlr_screencopy_manager_v1* screencopy_manager() const { return screencopy_manager_; }

  // Outputs in registry order, with the wl_output proxy of each (same index).
  const std::vector<WaylandOutput>& outputs() const { return outputs_; }
  wl_output* output_proxy(std::size_t index) const { return output_proxies_[index]; }

  // Sends what is queued and waits until the compositor has handled it. False when the
  // connection broke (the compositor went away or refused a request).
  bool round_trip();

  // Reads and dispatches events until done() holds, the connection breaks or timeout passes.
  // True when done() held.
  bool dispatch_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Registry callbacks (C linkage trampolines reach them).
  void on_global(wl_registry* registry, std::uint32_t name, const char* interface,
                 std::uint32_t version);
  void on_global_remove(std::uint32_t name);

 private:
  // Destroys every proxy, then the connection; leaves the object empty.
  void disconnect();

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  std::uint32_t seat_capabilities_ = 0;
  wl_shm* shm_ = nullptr;
  zxdg_output_manager_v1* xdg_output_manager_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_manager_ = nullptr;
  std::vector<WaylandOutput> outputs_;
  std::vector<wl_output*> output_proxies_;
  bool described_ = false;  // the outputs have been read; later globals are not bound
};

// The compositor's outputs as displays (our pixel coordinate space), or the connection error.
// places: the places handed out before, updated (null: each output placed as if new).
Result<std::vector<DisplayInfo>> wayland_displays(const std::string& display,
                                                  OutputPlaces* places = nullptr);

// What a compositor offers, read once at start to choose the backends.
struct WaylandFeatures {
  bool connected = false;
  bool virtual_input = false;  // virtual pointer and virtual keyboard, and a seat
  bool screencopy = false;     // screencopy and shared memory
};
WaylandFeatures probe_wayland(const std::string& display);

}  // namespace corvane::tools
