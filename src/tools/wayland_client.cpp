#include "tools/wayland_client.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace corvane::tools {
namespace {

// What the listeners of one output fill in; a pointer to it is the listeners' user data.
struct OutputSlot {
  WaylandOutput* output;
  bool logical_seen;
};

void output_geometry(void* data, wl_output* /*output*/, std::int32_t x, std::int32_t y,
                     std::int32_t /*mm_w*/, std::int32_t /*mm_h*/, std::int32_t /*subpixel*/,
                     const char* /*make*/, const char* /*model*/, std::int32_t transform) {
  auto* slot = static_cast<OutputSlot*>(data);
  if (slot == nullptr) return;  // a change after the description was read: seen next call
  slot->output->transform = transform;
  if (!slot->logical_seen) {
    slot->output->logical_x = x;
    slot->output->logical_y = y;
  }
}

void output_mode(void* data, wl_output* /*output*/, std::uint32_t flags, std::int32_t width,
                 std::int32_t height, std::int32_t /*refresh*/) {
  auto* slot = static_cast<OutputSlot*>(data);
  if (slot == nullptr || (flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  slot->output->mode_width = width;
  slot->output->mode_height = height;
}

void output_done(void* /*data*/, wl_output* /*output*/) {}

void output_scale(void* data, wl_output* /*output*/, std::int32_t factor) {
  auto* slot = static_cast<OutputSlot*>(data);
  if (slot != nullptr) slot->output->scale = std::max(1, factor);
}

void output_name(void* /*data*/, wl_output* /*output*/, const char* /*name*/) {}
void output_description(void* /*data*/, wl_output* /*output*/, const char* /*description*/) {}

const wl_output_listener kOutputListener = {output_geometry, output_mode, output_done,
                                            output_scale,    output_name, output_description};

void xdg_position(void* data, zxdg_output_v1* /*xdg*/, std::int32_t x, std::int32_t y) {
  auto* slot = static_cast<OutputSlot*>(data);
  slot->logical_seen = true;
  slot->output->logical_x = x;
  slot->output->logical_y = y;
}

void xdg_size(void* data, zxdg_output_v1* /*xdg*/, std::int32_t width, std::int32_t height) {
  auto* slot = static_cast<OutputSlot*>(data);
  slot->output->logical_width = width;
  slot->output->logical_height = height;
}

void xdg_done(void* /*data*/, zxdg_output_v1* /*xdg*/) {}
void xdg_name(void* /*data*/, zxdg_output_v1* /*xdg*/, const char* /*name*/) {}
void xdg_description(void* /*data*/, zxdg_output_v1* /*xdg*/, const char* /*description*/) {}

const zxdg_output_v1_listener kXdgOutputListener = {xdg_position, xdg_size, xdg_done, xdg_name,
                                                    xdg_description};

void seat_capabilities(void* data, wl_seat* /*seat*/, std::uint32_t capabilities) {
  static_cast<WaylandConnection*>(data)->set_seat_capabilities(capabilities);
}

void seat_name(void* /*data*/, wl_seat* /*seat*/, const char* /*name*/) {}

const wl_seat_listener kSeatListener = {seat_capabilities, seat_name};

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
  static_cast<WaylandConnection*>(data)->on_global(registry, name, interface, version);
}

void registry_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
  static_cast<WaylandConnection*>(data)->on_global_remove(name);
}

const wl_registry_listener kRegistryListener = {registry_global, registry_global_remove};

template <typename T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface* interface,
        std::uint32_t offered, std::uint32_t wanted) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

}  // namespace

WaylandConnection::WaylandConnection(const std::string& display) {
  display_ = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (display_ == nullptr) return;
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  if (wl_display_roundtrip(display_) < 0) {
    disconnect();
    return;
  }
  // Each output's description arrives on the next round trip; the slots must not move meanwhile.
  std::vector<OutputSlot> slots(outputs_.size());
  std::vector<zxdg_output_v1*> xdg(outputs_.size(), nullptr);
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    slots[i] = {&outputs_[i], false};
    wl_output_add_listener(output_proxies_[i], &kOutputListener, &slots[i]);
    if (xdg_output_manager_ != nullptr) {
      xdg[i] = zxdg_output_manager_v1_get_xdg_output(xdg_output_manager_, output_proxies_[i]);
      zxdg_output_v1_add_listener(xdg[i], &kXdgOutputListener, &slots[i]);
    }
  }
  const bool ok = wl_display_roundtrip(display_) >= 0;
  for (zxdg_output_v1* x : xdg) {
    if (x != nullptr) zxdg_output_v1_destroy(x);
  }
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    // The listeners' user data lives on this stack: no event may reach it later.
    wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(output_proxies_[i]), nullptr);
    WaylandOutput& o = outputs_[i];
    if (o.logical_width <= 0 || o.logical_height <= 0) {
      const bool turned = (o.transform & 1) != 0;
      o.logical_width = (turned ? o.mode_height : o.mode_width) / o.scale;
      o.logical_height = (turned ? o.mode_width : o.mode_height) / o.scale;
    }
  }
  described_ = true;
  if (!ok) disconnect();
}

WaylandConnection::~WaylandConnection() { disconnect(); }

void WaylandConnection::disconnect() {
  // Disconnecting frees no proxy: each is destroyed first (the compositor drops its objects with
  // the client anyway).
  for (wl_output* o : output_proxies_) wl_output_destroy(o);
  if (screencopy_manager_ != nullptr) zwlr_screencopy_manager_v1_destroy(screencopy_manager_);
  if (keyboard_manager_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager_);
  if (pointer_manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  if (xdg_output_manager_ != nullptr) zxdg_output_manager_v1_destroy(xdg_output_manager_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) wl_display_disconnect(display_);
  output_proxies_.clear();
  outputs_.clear();
  screencopy_manager_ = nullptr;
  keyboard_manager_ = nullptr;
  pointer_manager_ = nullptr;
  xdg_output_manager_ = nullptr;
  shm_ = nullptr;
  seat_ = nullptr;
  registry_ = nullptr;
  display_ = nullptr;
}

void WaylandConnection::on_global(wl_registry* registry, std::uint32_t name, const char* interface,
                                  std::uint32_t version) {
  // Globals that appear later (an output plugged in meanwhile) wait for the next connection.
  if (described_) return;
  const std::string_view iface(interface);
  if (iface == wl_seat_interface.name && seat_ == nullptr) {
    seat_ = bind<wl_seat>(registry, name, &wl_seat_interface, version, 1);
    wl_seat_add_listener(seat_, &kSeatListener, this);
  } else if (iface == wl_shm_interface.name) {
    shm_ = bind<wl_shm>(registry, name, &wl_shm_interface, version, 1);
  } else if (iface == wl_output_interface.name) {
    output_proxies_.push_back(bind<wl_output>(registry, name, &wl_output_interface, version, 4));
    WaylandOutput o;
    o.global_name = name;
    outputs_.push_back(o);
  } else if (iface == zxdg_output_manager_v1_interface.name) {
    xdg_output_manager_ =
        bind<zxdg_output_manager_v1>(registry, name, &zxdg_output_manager_v1_interface, version, 3);
  } else if (iface == zwlr_virtual_pointer_manager_v1_interface.name) {
    pointer_manager_ = bind<zwlr_virtual_pointer_manager_v1>(
        registry, name, &zwlr_virtual_pointer_manager_v1_interface, version, 1);
  } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name) {
    keyboard_manager_ = bind<zwp_virtual_keyboard_manager_v1>(
        registry, name, &zwp_virtual_keyboard_manager_v1_interface, version, 1);
  } else if (iface == zwlr_screencopy_manager_v1_interface.name) {
    screencopy_manager_ = bind<zwlr_screencopy_manager_v1>(
        registry, name, &zwlr_screencopy_manager_v1_interface, version, 3);
  }
}

void WaylandConnection::on_global_remove(std::uint32_t /*name*/) {
  // A connection lives for one call; an output unplugged meanwhile makes that call fail at the
  // compositor, which is reported then.
}

bool WaylandConnection::round_trip() {
  return display_ != nullptr && wl_display_roundtrip(display_) >= 0;
}

bool WaylandConnection::dispatch_until(const std::function<bool()>& done,
                                       std::chrono::milliseconds timeout) {
  if (display_ == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (wl_display_dispatch_pending(display_) < 0) return false;
    if (done()) return true;
    if (wl_display_flush(display_) < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) return false;
    }
    pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      wl_display_cancel_read(display_);
      if (ready < 0 && errno != EINTR) return false;
      continue;
    }
    if (wl_display_read_events(display_) < 0) return false;
  }
}

Result<std::vector<DisplayInfo>> wayland_displays(const std::string& display,
                                                  OutputPlaces* places) {
  const WaylandConnection connection(display);
  if (!connection) return make_error(kNoCompositorText);
  return displays_from_places(places != nullptr ? places->place(connection.outputs())
                                                : place_outputs(connection.outputs()));
}

WaylandFeatures probe_wayland(const std::string& display) {
  const WaylandConnection connection(display);
  WaylandFeatures f;
  f.connected = static_cast<bool>(connection);
  f.virtual_input = f.connected && connection.seat() != nullptr &&
                    connection.pointer_manager() != nullptr &&
                    connection.keyboard_manager() != nullptr;
  f.screencopy =
      f.connected && connection.screencopy_manager() != nullptr && connection.shm() != nullptr;
  return f;
}

}  // namespace corvane::tools
