// A fullscreen Wayland window that shows the test scene and reports on standard output, one
// line each, what it receives:
//   ready W H            the scene is on screen at W x H buffer pixels
//   focus                the keyboard focus arrived
//   pointer X Y          pointer position in buffer pixels (surface position times the scale);
//                        the window hides the cursor
//   button CODE STATE    evdev button code, 1 pressed / 0 released
//   key HEX              the UTF-8 text of a pressed key under the keymap in force, as hex
// usage: corvane-wayland-test-client SCALE [APP_ID]
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/wayland_scene.h"
#include "xdg-shell-client-protocol.h"

namespace {

struct Client {
  int scale = 1;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 0;  // logical size from the last configure
  int height = 0;
  bool drawn = false;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
};

void fail(const char* what) {
  std::fprintf(stderr, "test client: %s\n", what);
  std::exit(1);
}

void draw(Client& c) {
  const int w = c.width * c.scale;
  const int h = c.height * c.scale;
  const int stride = w * 4;
  const std::size_t size = static_cast<std::size_t>(stride) * h;
  const int fd = memfd_create("scene", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) fail("memfd");
  auto* px =
      static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (px == MAP_FAILED) fail("mmap");
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      px[static_cast<std::size_t>(y) * w + x] = corvane::tools::scene_pixel(x, y);
    }
  }
  munmap(px, size);
  wl_shm_pool* pool = wl_shm_create_pool(c.shm, fd, static_cast<int>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_set_buffer_scale(c.surface, c.scale);
  wl_surface_attach(c.surface, buffer, 0, 0);
  wl_surface_damage_buffer(c.surface, 0, 0, w, h);
  c.drawn = true;
}

void frame_done(void* data, wl_callback* cb, std::uint32_t /*time*/) {
  auto* c = static_cast<Client*>(data);
  wl_callback_destroy(cb);
  std::printf("ready %d %d\n", c->width * c->scale, c->height * c->scale);
}
const wl_callback_listener kFrameListener = {frame_done};

void xsurface_configure(void* data, xdg_surface* xs, std::uint32_t serial) {
  auto* c = static_cast<Client*>(data);
  xdg_surface_ack_configure(xs, serial);
  if (c->width <= 0 || c->height <= 0) {
    c->width = 100;
    c->height = 100;
  }
  draw(*c);
  wl_callback* cb = wl_surface_frame(c->surface);
  wl_callback_add_listener(cb, &kFrameListener, c);
  wl_surface_commit(c->surface);
}
const xdg_surface_listener kXSurfaceListener = {xsurface_configure};

void toplevel_configure(void* data, xdg_toplevel* /*t*/, std::int32_t w, std::int32_t h,
                        wl_array* /*states*/) {
  auto* c = static_cast<Client*>(data);
  if (w > 0) c->width = w;
  if (h > 0) c->height = h;
}
void toplevel_close(void* /*data*/, xdg_toplevel* /*t*/) { std::exit(0); }
void toplevel_bounds(void* /*data*/, xdg_toplevel* /*t*/, std::int32_t /*w*/, std::int32_t /*h*/) {}
void toplevel_caps(void* /*data*/, xdg_toplevel* /*t*/, wl_array* /*caps*/) {}
const xdg_toplevel_listener kToplevelListener = {toplevel_configure, toplevel_close,
                                                 toplevel_bounds, toplevel_caps};

void wm_ping(void* /*data*/, xdg_wm_base* b, std::uint32_t serial) { xdg_wm_base_pong(b, serial); }
const xdg_wm_base_listener kWmListener = {wm_ping};

void report_pointer(Client* c, wl_fixed_t sx, wl_fixed_t sy) {
  std::printf("pointer %.3f %.3f\n", wl_fixed_to_double(sx) * c->scale,
              wl_fixed_to_double(sy) * c->scale);
}
void pointer_enter(void* data, wl_pointer* p, std::uint32_t serial, wl_surface* /*s*/,
                   wl_fixed_t sx, wl_fixed_t sy) {
  // No cursor over the window: a compositor that draws the cursor into the frame would put it
  // into screenshots of the scene.
  wl_pointer_set_cursor(p, serial, nullptr, 0, 0);
  report_pointer(static_cast<Client*>(data), sx, sy);
}
void pointer_leave(void* /*data*/, wl_pointer* /*p*/, std::uint32_t /*serial*/, wl_surface* /*s*/) {
}
void pointer_motion(void* data, wl_pointer* /*p*/, std::uint32_t /*time*/, wl_fixed_t sx,
                    wl_fixed_t sy) {
  report_pointer(static_cast<Client*>(data), sx, sy);
}
void pointer_button(void* /*data*/, wl_pointer* /*p*/, std::uint32_t /*serial*/,
                    std::uint32_t /*time*/, std::uint32_t button, std::uint32_t state) {
  std::printf("button %u %u\n", button, state);
}
void pointer_axis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void pointer_frame(void*, wl_pointer*) {}
void pointer_axis_source(void*, wl_pointer*, std::uint32_t) {}
void pointer_axis_stop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void pointer_axis_discrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void pointer_axis_value120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener kPointerListener = {
    pointer_enter,         pointer_leave,        pointer_motion,      pointer_button,
    pointer_axis,          pointer_frame,        pointer_axis_source, pointer_axis_stop,
    pointer_axis_discrete, pointer_axis_value120};

void keyboard_keymap(void* data, wl_keyboard* /*k*/, std::uint32_t format, int fd,
                     std::uint32_t size) {
  auto* c = static_cast<Client*>(data);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    close(fd);
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) fail("keymap mmap");
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(
      c->xkb, static_cast<const char*>(map), strnlen(static_cast<const char*>(map), size),
      XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(map, size);
  if (keymap == nullptr) fail("keymap does not compile");
  if (c->state != nullptr) xkb_state_unref(c->state);
  if (c->keymap != nullptr) xkb_keymap_unref(c->keymap);
  c->keymap = keymap;
  c->state = xkb_state_new(keymap);
}
void keyboard_enter(void* /*data*/, wl_keyboard* /*k*/, std::uint32_t /*serial*/, wl_surface* /*s*/,
                    wl_array* /*keys*/) {
  std::printf("focus\n");
}
void keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyboard_key(void* data, wl_keyboard* /*k*/, std::uint32_t /*serial*/, std::uint32_t /*time*/,
                  std::uint32_t key, std::uint32_t state) {
  auto* c = static_cast<Client*>(data);
  if (state != WL_KEYBOARD_KEY_STATE_PRESSED || c->state == nullptr) return;
  char text[64];
  const int n = xkb_state_key_get_utf8(c->state, key + 8, text, sizeof(text));
  std::string hex;
  for (int i = 0; i < n && i < static_cast<int>(sizeof(text)) - 1; ++i) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(text[i]));
    hex += b;
  }
  std::printf("key %s\n", hex.empty() ? "-" : hex.c_str());
}
void keyboard_modifiers(void* data, wl_keyboard* /*k*/, std::uint32_t /*serial*/, std::uint32_t dep,
                        std::uint32_t lat, std::uint32_t lock, std::uint32_t group) {
  auto* c = static_cast<Client*>(data);
  if (c->state != nullptr) xkb_state_update_mask(c->state, dep, lat, lock, 0, 0, group);
}
void keyboard_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {keyboard_keymap,    keyboard_enter,
                                                keyboard_leave,     keyboard_key,
                                                keyboard_modifiers, keyboard_repeat};

void seat_caps(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* c = static_cast<Client*>(data);
  // A device that went away takes its wl_pointer or wl_keyboard with it; the next one is asked
  // for anew, as real clients do.
  if ((caps & WL_SEAT_CAPABILITY_POINTER) == 0 && c->pointer != nullptr) {
    wl_pointer_destroy(c->pointer);
    c->pointer = nullptr;
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) == 0 && c->keyboard != nullptr) {
    wl_keyboard_destroy(c->keyboard);
    c->keyboard = nullptr;
  }
  if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && c->pointer == nullptr) {
    c->pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(c->pointer, &kPointerListener, c);
  }
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && c->keyboard == nullptr) {
    c->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(c->keyboard, &kKeyboardListener, c);
  }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seat_caps, seat_name};

void global(void* data, wl_registry* r, std::uint32_t name, const char* iface,
            std::uint32_t version) {
  auto* c = static_cast<Client*>(data);
  const std::string i(iface);
  if (i == wl_compositor_interface.name) {
    c->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
  } else if (i == wl_shm_interface.name) {
    c->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  } else if (i == xdg_wm_base_interface.name) {
    c->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(c->wm_base, &kWmListener, c);
  } else if (i == wl_seat_interface.name && c->seat == nullptr) {
    c->seat = static_cast<wl_seat*>(
        wl_registry_bind(r, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(c->seat, &kSeatListener, c);
  }
}
void global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {global, global_remove};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Client c;
  c.scale = argc > 1 ? std::atoi(argv[1]) : 1;
  if (c.scale < 1) c.scale = 1;
  c.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) fail("cannot connect");
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &c);
  wl_display_roundtrip(display);
  if (c.compositor == nullptr || c.shm == nullptr || c.wm_base == nullptr) fail("missing globals");
  c.surface = wl_compositor_create_surface(c.compositor);
  c.xsurface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xsurface, &kXSurfaceListener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xsurface);
  xdg_toplevel_add_listener(c.toplevel, &kToplevelListener, &c);
  xdg_toplevel_set_app_id(c.toplevel, argc > 2 ? argv[2] : "corvane-test");
  xdg_toplevel_set_fullscreen(c.toplevel, nullptr);
  wl_surface_commit(c.surface);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
