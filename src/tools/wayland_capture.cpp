#include "tools/wayland_capture.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <exception>

#include "tools/wayland_client.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace corvane::tools {
namespace {

// What the frame's events announce; the listeners' user data.
struct FrameState {
  bool have_buffer = false;
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  bool buffers_done = false;  // version 3: every layout has been offered
  bool y_invert = false;
  bool ready = false;
  bool failed = false;
};

// Byte order in memory of the shared-memory formats we read: wl_shm's 32-bit formats are
// little-endian words, so ARGB8888 is B, G, R, A in memory.
bool red_first(std::uint32_t format) {
  return format == WL_SHM_FORMAT_ABGR8888 || format == WL_SHM_FORMAT_XBGR8888;
}
bool readable(std::uint32_t format) {
  return format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888 || red_first(format);
}

void on_buffer(void* data, zwlr_screencopy_frame_v1* /*frame*/, std::uint32_t format,
               std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  auto* s = static_cast<FrameState*>(data);
  if (s->have_buffer || !readable(format)) return;
  s->have_buffer = true;
  s->format = format;
  s->width = width;
  s->height = height;
  s->stride = stride;
}
void on_flags(void* data, zwlr_screencopy_frame_v1* /*frame*/, std::uint32_t flags) {
  static_cast<FrameState*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void on_ready(void* data, zwlr_screencopy_frame_v1* /*frame*/, std::uint32_t /*hi*/,
              std::uint32_t /*lo*/, std::uint32_t /*ns*/) {
  static_cast<FrameState*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1* /*frame*/) {
  static_cast<FrameState*>(data)->failed = true;
}
void on_damage(void* /*data*/, zwlr_screencopy_frame_v1* /*frame*/, std::uint32_t /*x*/,
               std::uint32_t /*y*/, std::uint32_t /*w*/, std::uint32_t /*h*/) {}
void on_dmabuf(void* /*data*/, zwlr_screencopy_frame_v1* /*frame*/, std::uint32_t /*format*/,
               std::uint32_t /*w*/, std::uint32_t /*h*/) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1* /*frame*/) {
  static_cast<FrameState*>(data)->buffers_done = true;
}

const zwlr_screencopy_frame_v1_listener kFrameListener = {
    on_buffer, on_flags, on_ready, on_failed, on_damage, on_dmabuf, on_buffer_done};

// A shared-memory file mapped into this process, unmapped and closed on destruction.
class ShmFile {
 public:
  explicit ShmFile(std::size_t size) : size_(size) {
    fd_ = memfd_create("corvane-screencopy", MFD_CLOEXEC);
    if (fd_ < 0) return;
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) data_ = static_cast<std::uint8_t*>(p);
  }
  ~ShmFile() {
    if (data_ != nullptr) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
  }
  ShmFile(const ShmFile&) = delete;
  ShmFile& operator=(const ShmFile&) = delete;
  int fd() const { return fd_; }
  const std::uint8_t* data() const { return data_; }

 private:
  std::size_t size_;
  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
};

Result<RgbaImage> to_rgba(const FrameState& s, const std::uint8_t* data) {
  RgbaImage image;
  image.width = s.width;
  image.height = s.height;
  try {
    image.pixels.resize(std::size_t{s.width} * s.height * 4);
  } catch (const std::exception&) {
    return make_error("screen capture failed: out of memory");
  }
  const bool swap = !red_first(s.format);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    const std::uint8_t* src = data + std::size_t{s.y_invert ? s.height - 1 - y : y} * s.stride;
    std::uint8_t* dst = image.pixels.data() + std::size_t{y} * s.width * 4;
    for (std::uint32_t x = 0; x < s.width; ++x, src += 4, dst += 4) {
      dst[0] = swap ? src[2] : src[0];
      dst[1] = src[1];
      dst[2] = swap ? src[0] : src[2];
      dst[3] = 255;  // the screen is opaque whatever the buffer's alpha says
    }
  }
  return image;
}

}  // namespace

Result<std::vector<DisplayInfo>> WlrScreenBackend::enumerate() {
  return wayland_displays(display_, places_.get());
}

Result<RgbaImage> WlrScreenBackend::capture_now(const DisplayInfo& display) {
  WaylandConnection c(display_);
  if (!c) {
    return make_error(kNoCompositorText);
  }
  if (c.screencopy_manager() == nullptr || c.shm() == nullptr) {
    return make_error("screen capture failed: the compositor offers no screen copies");
  }
  std::size_t index = c.outputs().size();
  for (std::size_t i = 0; i < c.outputs().size(); ++i) {
    if (c.outputs()[i].global_name == display.id) index = i;
  }
  if (index == c.outputs().size()) return make_error("screen capture failed: the display is gone");

  FrameState state;
  zwlr_screencopy_frame_v1* frame =
      zwlr_screencopy_manager_v1_capture_output(c.screencopy_manager(), 0, c.output_proxy(index));
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &state);
  const bool announces_done = zwlr_screencopy_frame_v1_get_version(frame) >= 3;
  const auto release = [&](const char* text) -> Result<RgbaImage> {
    zwlr_screencopy_frame_v1_destroy(frame);
    return make_error(text);
  };
  if (!c.dispatch_until(
          [&] { return state.failed || (announces_done ? state.buffers_done : state.have_buffer); },
          timeout_)) {
    return release("screen capture failed: the compositor did not offer a frame");
  }
  if (state.failed || !state.have_buffer || state.stride < std::uint64_t{state.width} * 4) {
    return release("screen capture failed: the compositor offered no readable frame");
  }
  const std::size_t size = std::size_t{state.stride} * state.height;
  ShmFile file(size);
  if (file.data() == nullptr) return release("screen capture failed: out of memory");
  wl_shm_pool* pool = wl_shm_create_pool(c.shm(), file.fd(), static_cast<std::int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(
      pool, 0, static_cast<std::int32_t>(state.width), static_cast<std::int32_t>(state.height),
      static_cast<std::int32_t>(state.stride), state.format);
  zwlr_screencopy_frame_v1_copy(frame, buffer);
  const bool copied = c.dispatch_until([&] { return state.ready || state.failed; }, timeout_);
  wl_buffer_destroy(buffer);
  wl_shm_pool_destroy(pool);
  if (!copied) return release("screen capture failed: the compositor did not deliver the frame");
  if (state.failed)
    return release("screen capture failed: the compositor could not copy the frame");
  zwlr_screencopy_frame_v1_destroy(frame);
  return to_rgba(state, file.data());
}

boost::asio::awaitable<Result<RgbaImage>> WlrScreenBackend::capture(const DisplayInfo& display) {
  co_return capture_now(display);
}

Result<std::vector<DisplayInfo>> WaylandPortalScreenBackend::enumerate() {
  return wayland_displays(display_, places_.get());
}

namespace {

// The portal's picture of the whole layout, cut to one output: its logical rectangle, at the
// display's pixel size.
Result<RgbaImage> crop_portal_picture(const std::string& wayland_display, const RgbaImage& image,
                                      const DisplayInfo& display) {
  const WaylandConnection c(wayland_display);
  if (!c) return make_error(kNoCompositorText);
  for (const WaylandOutput& o : c.outputs()) {
    if (o.global_name != display.id) continue;
    const LogicalBox output{static_cast<double>(o.logical_x), static_cast<double>(o.logical_y),
                            static_cast<double>(o.logical_width),
                            static_cast<double>(o.logical_height)};
    return crop_from_layout(image, logical_layout(c.outputs()), output, display.width,
                            display.height);
  }
  return make_error("screen capture failed: the display is gone");
}

}  // namespace

PortalScreenBackend::Job WaylandPortalScreenBackend::capture_job(const DisplayInfo& display) const {
  return
      [address = bus_address(), timeout = timeout(), wayland = display_, places = places_,
       fallback = screencopy_fallback_, refused = portal_refused_, display]() -> Result<RgbaImage> {
        if (!fallback || !refused->load()) {
          bool not_offered = false;
          auto image = portal_screenshot(address, timeout, &not_offered);
          if (image) return crop_portal_picture(wayland, *image, display);
          if (!fallback || !not_offered) return image;
          refused->store(true);
        }
        return WlrScreenBackend(wayland, std::chrono::seconds(5), places).capture_now(display);
      };
}

}  // namespace corvane::tools
