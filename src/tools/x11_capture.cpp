#include "tools/x11_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <sched.h>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "common/vector_clones.h"

namespace corvane::tools {
namespace {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

std::string connection_error(const std::string& display_name) {
  const char* env = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe): nothing calls setenv
  const std::string name = display_name.empty() ? (env == nullptr ? "" : env) : display_name;
  if (name.empty()) return "no connection could be established: (DISPLAY is not set)";
  return "no connection could be established: (cannot open the X display \"" + name + "\")";
}

std::string x_error_text(const char* what, const xcb_generic_error_t* error) {
  return std::string("screen capture failed: ") + what + " (X error " +
         std::to_string(error == nullptr ? 0 : error->error_code) + ")";
}

struct PixelFormat {
  unsigned bits_per_pixel = 0;
  unsigned scanline_pad = 0;
  std::uint32_t red_mask = 0;
  std::uint32_t green_mask = 0;
  std::uint32_t blue_mask = 0;
  bool msb_first = false;
};

Result<PixelFormat> pixel_format(xcb_connection_t* c, const xcb_screen_t* screen,
                                 std::uint8_t depth) {
  PixelFormat f;
  const xcb_setup_t* setup = xcb_get_setup(c);
  f.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == depth) {
      f.bits_per_pixel = it.data->bits_per_pixel;
      f.scanline_pad = it.data->scanline_pad;
    }
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        f.red_mask = v.data->red_mask;
        f.green_mask = v.data->green_mask;
        f.blue_mask = v.data->blue_mask;
      }
    }
  }
  const bool supported_bpp =
      f.bits_per_pixel == 16 || f.bits_per_pixel == 24 || f.bits_per_pixel == 32;
  if (!supported_bpp || f.red_mask == 0 || f.green_mask == 0 || f.blue_mask == 0) {
    return make_error("screen capture failed: unsupported pixel format (depth " +
                      std::to_string(depth) + ", " + std::to_string(f.bits_per_pixel) +
                      " bits per pixel)");
  }
  return f;
}

struct Channel {
  unsigned shift = 0;
  std::uint32_t max = 0;
};

Channel channel(std::uint32_t mask) {
  Channel ch;
  ch.shift = static_cast<unsigned>(std::countr_zero(mask));
  ch.max = mask >> ch.shift;
  return ch;
}

std::uint8_t scale_channel(std::uint32_t pixel, Channel ch) {
  const std::uint32_t v = (pixel >> ch.shift) & ch.max;
  if (ch.max == 255) return static_cast<std::uint8_t>(v);
  return static_cast<std::uint8_t>((v * 255 + ch.max / 2) / ch.max);
}

// Widths stay far below 2^30, so 4 * x cannot wrap; 32-bit indices keep these loops simple
// for the vectoriser.
// NOLINTBEGIN(bugprone-implicit-widening-of-multiplication-result)

// B, G, R, X bytes (X.Org and Xvfb at depth 24) to R, G, B, 255.
CORVANE_VECTOR_CLONES
void convert_bgrx(const std::uint8_t* s, std::uint8_t* d, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    d[4 * x] = s[4 * x + 2];
    d[4 * x + 1] = s[4 * x + 1];
    d[4 * x + 2] = s[4 * x];
    d[4 * x + 3] = 255;
  }
}

// ZPixmap data of width x height pixels to RGBA.
void convert_rows(const std::uint8_t* src, std::size_t src_stride, const PixelFormat& f,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* dst) {
  const bool bgrx = f.bits_per_pixel == 32 && !f.msb_first && f.red_mask == 0xFF0000 &&
                    f.green_mask == 0xFF00 && f.blue_mask == 0xFF;
  if (bgrx) {
    for (std::uint32_t y = 0; y < height; ++y) {
      convert_bgrx(src + src_stride * y, dst + std::size_t{width} * 4 * y, width);
    }
    return;
  }
  const Channel r = channel(f.red_mask);
  const Channel g = channel(f.green_mask);
  const Channel b = channel(f.blue_mask);
  const unsigned bytes = f.bits_per_pixel / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* s = src + src_stride * y;
    std::uint8_t* d = dst + std::size_t{width} * 4 * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t pixel = 0;
      for (unsigned i = 0; i < bytes; ++i) {
        const std::uint32_t byte = s[bytes * x + i];
        pixel |= f.msb_first ? byte << (8 * (bytes - 1 - i)) : byte << (8 * i);
      }
      d[4 * x] = scale_channel(pixel, r);
      d[4 * x + 1] = scale_channel(pixel, g);
      d[4 * x + 2] = scale_channel(pixel, b);
      d[4 * x + 3] = 255;
    }
  }
}
// NOLINTEND(bugprone-implicit-widening-of-multiplication-result)

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return 1;
}

// Converts in bands of rows on up to four threads: for a 4K frame the copy is memory-bound work
// of tens of megabytes, and the destination's pages fault in faster in parallel.
void convert(const std::uint8_t* src, std::size_t src_stride, const PixelFormat& f,
             std::uint32_t width, std::uint32_t height, std::uint8_t* dst) {
  constexpr std::uint64_t kParallelPixels = 1U << 20;
  const unsigned threads = std::min(4U, usable_cpus());
  if (threads < 2 || std::uint64_t{width} * height < kParallelPixels) {
    convert_rows(src, src_stride, f, width, height, dst);
    return;
  }
  std::vector<std::thread> workers;
  const std::uint32_t per = height / threads;
  std::uint32_t row = per;
  for (unsigned i = 1; i < threads; ++i) {
    const std::uint32_t rows = i + 1 == threads ? height - row : per;
    try {
      workers.emplace_back(convert_rows, src + src_stride * row, src_stride, std::cref(f), width,
                           rows, dst + std::size_t{width} * 4 * row);
    } catch (const std::system_error&) {
      convert_rows(src + src_stride * row, src_stride, f, width, rows,
                   dst + std::size_t{width} * 4 * row);
    }
    row += rows;
  }
  convert_rows(src, src_stride, f, width, per, dst);
  for (auto& w : workers) w.join();
}

Result<std::vector<DisplayInfo>> enumerate_on(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_window_t root = screen->root;
  std::vector<DisplayInfo> out;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  Reply<xcb_randr_query_version_reply_t> version;
  if (randr != nullptr && randr->present) {
    version.reset(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  }
  if (!version) {
    DisplayInfo whole;
    whole.id = root;
    whole.width = screen->width_in_pixels;
    whole.height = screen->height_in_pixels;
    whole.is_primary = true;
    out.push_back(whole);
    return out;
  }
  const bool has_monitors =
      version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5);
  if (has_monitors) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), &error));
    if (!monitors) {
      const std::string text = x_error_text("listing the monitors failed", error);
      std::free(error);
      return make_error(text);
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      DisplayInfo d;
      d.id = it.data->name;
      d.x = it.data->x;
      d.y = it.data->y;
      d.width = it.data->width;
      d.height = it.data->height;
      d.is_primary = it.data->primary != 0;
      out.push_back(d);
    }
    return out;
  }

  xcb_generic_error_t* error = nullptr;
  const auto primary_cookie = xcb_randr_get_output_primary(c, root);
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, root), &error));
  Reply<xcb_randr_get_output_primary_reply_t> primary(
      xcb_randr_get_output_primary_reply(c, primary_cookie, nullptr));
  if (!resources) {
    const std::string text = x_error_text("reading the screen resources failed", error);
    std::free(error);
    return make_error(text);
  }
  const xcb_randr_output_t primary_output = primary ? primary->output : XCB_NONE;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
  cookies.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    cookies.push_back(xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp));
  }
  for (auto cookie : cookies) {
    Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(c, cookie, nullptr));
    if (!info || info->mode == XCB_NONE || info->num_outputs == 0) continue;
    const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(info.get());
    DisplayInfo d;
    d.id = outputs[0];
    d.x = info->x;
    d.y = info->y;
    d.width = info->width;
    d.height = info->height;
    d.is_primary = std::find(outputs, outputs + info->num_outputs, primary_output) !=
                   outputs + info->num_outputs;
    out.push_back(d);
  }
  return out;
}

}  // namespace

X11Screen::X11Screen(std::string display_name, X11Transfer transfer)
    : display_name_(std::move(display_name)), transfer_(transfer) {}

X11Screen::~X11Screen() {
  const std::lock_guard lock(mutex_);
  disconnect_locked();
}

Status X11Screen::connect_locked() {
  if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) return Ok{};
  disconnect_locked();
  int screen_number = 0;
  xcb_connection_t* c =
      xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return make_error(connection_error(display_name_));
  }
  xcb_screen_t* screen = nullptr;
  int index = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem;
       xcb_screen_next(&it), ++index) {
    if (index == screen_number) screen = it.data;
  }
  if (screen == nullptr) {
    xcb_disconnect(c);
    return make_error(connection_error(display_name_));
  }
  connection_ = c;
  screen_ = screen;
  shm_usable_ = false;
  if (transfer_ == X11Transfer::kSharedMemory) {
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    shm_usable_ = shm != nullptr && shm->present;
  }
  return Ok{};
}

void X11Screen::release_shm_locked() {
  if (shm_addr_ != nullptr) {
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) {
      xcb_shm_detach(connection_, shm_seg_);
      xcb_flush(connection_);
    }
    shmdt(shm_addr_);
  }
  shm_addr_ = nullptr;
  shm_size_ = 0;
  shm_id_ = -1;
}

void X11Screen::disconnect_locked() {
  release_shm_locked();
  if (connection_ != nullptr) xcb_disconnect(connection_);
  connection_ = nullptr;
  screen_ = nullptr;
}

Result<std::vector<DisplayInfo>> X11Screen::enumerate() {
  try {
    const std::lock_guard lock(mutex_);
    if (auto st = connect_locked(); !st) return make_error(st.error());
    auto result = enumerate_on(connection_, screen_);
    if (xcb_connection_has_error(connection_) != 0) {
      disconnect_locked();
      return make_error("screen capture failed: the connection to the X server broke");
    }
    return result;
  } catch (const std::exception& e) {
    return make_error(std::string("screen capture failed: ") + e.what());
  }
}

Result<RgbaImage> X11Screen::capture(const DisplayInfo& display) {
  RgbaImage image;
  if (auto st = capture_into(display, image, {}); !st) return make_error(st.error());
  return image;
}

Status X11Screen::capture_into(const DisplayInfo& display, RgbaImage& image,
                               const RowsArrived& arrived) {
  try {
    const std::lock_guard lock(mutex_);
    if (auto st = connect_locked(); !st) return make_error(st.error());
    auto result = capture_locked(display, image, arrived);
    if (xcb_connection_has_error(connection_) != 0) {
      disconnect_locked();
      if (result) return make_error("screen capture failed: the connection to the X server broke");
    }
    return result;
  } catch (const std::bad_alloc&) {
    return make_error("screen capture failed: out of memory");
  } catch (const std::exception& e) {
    return make_error(std::string("screen capture failed: ") + e.what());
  }
}

Status X11Screen::capture_locked(const DisplayInfo& display, RgbaImage& image,
                                 const RowsArrived& arrived) {
  xcb_connection_t* c = connection_;
  // Clip the display's rectangle to the root window, whose coordinates start at (0, 0).
  const std::int64_t x0 = std::max<std::int64_t>(display.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(display.y, 0);
  const std::int64_t x1 =
      std::min<std::int64_t>(std::int64_t{display.x} + display.width, screen_->width_in_pixels);
  const std::int64_t y1 =
      std::min<std::int64_t>(std::int64_t{display.y} + display.height, screen_->height_in_pixels);
  if (x1 <= x0 || y1 <= y0) {
    return make_error("screen capture failed: the display lies outside the screen");
  }
  const auto width = static_cast<std::uint32_t>(x1 - x0);
  const auto height = static_cast<std::uint32_t>(y1 - y0);

  auto format = pixel_format(c, screen_, screen_->root_depth);
  if (!format) return make_error(format.error());
  const std::size_t pad_bytes = std::max(1U, format->scanline_pad / 8);
  const std::size_t row_bytes =
      (std::size_t{width} * format->bits_per_pixel / 8 + pad_bytes - 1) / pad_bytes * pad_bytes;
  const std::size_t needed = row_bytes * height;

  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  if (arrived) arrived(0);

  if (shm_usable_ && shm_size_ < needed) {
    release_shm_locked();
    const int id = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
    // (void*)-1 is shmat's failure value.
    void* addr = id < 0 ? reinterpret_cast<void*>(-1)  // NOLINT(performance-no-int-to-ptr)
                        : shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {  // NOLINT(performance-no-int-to-ptr)
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
      shm_usable_ = false;
    } else {
      const std::uint32_t seg = xcb_generate_id(c);
      xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, seg, id, 0));
      // Marked for removal now: the kernel frees it once both sides have detached, even if this
      // process dies.
      shmctl(id, IPC_RMID, nullptr);
      if (error != nullptr) {
        // A display on another machine cannot see our memory: read through the socket.
        std::free(error);
        shmdt(addr);
        shm_usable_ = false;
      } else {
        shm_seg_ = seg;
        shm_id_ = id;
        shm_addr_ = addr;
        shm_size_ = needed;
      }
    }
  }

  if (shm_usable_) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, screen_->root, static_cast<std::int16_t>(x0),
                          static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~std::uint32_t{0},
                          XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0),
        &error));
    if (!reply) {
      const std::string text = x_error_text("reading the screen failed", error);
      std::free(error);
      return make_error(text);
    }
    convert(static_cast<const std::uint8_t*>(shm_addr_), row_bytes, *format, width, height,
            image.pixels.data());
    if (arrived) arrived(height);
    return Ok{};
  }

  // Through the socket, in strips of rows, all requested at once between a server grab and its
  // release: nothing is drawn between two strips, and each strip is converted as soon as it
  // arrives while the server produces the next. A strip's reply is small enough to come from
  // the heap again and again instead of megabytes of fresh pages.
  constexpr std::size_t kStripBytes = std::size_t{256} * 1024;
  const auto rows_per_strip =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, height));
  std::vector<xcb_get_image_cookie_t> strips;
  strips.reserve((height + rows_per_strip - 1) / rows_per_strip);
  xcb_grab_server(c);
  for (std::uint32_t y = 0; y < height; y += rows_per_strip) {
    const std::uint32_t rows = std::min(rows_per_strip, height - y);
    strips.push_back(xcb_get_image(
        c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(x0),
        static_cast<std::int16_t>(y0 + std::int64_t{y}), static_cast<std::uint16_t>(width),
        static_cast<std::uint16_t>(rows), ~std::uint32_t{0}));
  }
  xcb_ungrab_server(c);
  xcb_flush(c);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    const auto y = static_cast<std::uint32_t>(i * rows_per_strip);
    const std::uint32_t rows = std::min(rows_per_strip, height - y);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, strips[i], &error));
    std::string fault;
    if (!reply) {
      fault = x_error_text("reading the screen failed", error);
      std::free(error);
    } else if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) <
               row_bytes * rows) {
      fault = "screen capture failed: the X server sent a short image";
    }
    if (!fault.empty()) {
      // The connection is kept: the replies still to come must not pile up in it.
      for (std::size_t j = i + 1; j < strips.size(); ++j) xcb_discard_reply(c, strips[j].sequence);
      return make_error(fault);
    }
    convert_rows(xcb_get_image_data(reply.get()), row_bytes, *format, width, rows,
                 image.pixels.data() + std::size_t{width} * 4 * y);
    if (arrived) arrived(y + rows);
  }
  return Ok{};
}

}  // namespace corvane::tools
