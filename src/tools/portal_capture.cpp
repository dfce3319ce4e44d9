#include "tools/portal_capture.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/hex.h"
#include "common/os_error.h"
#include "tools/portal_dbus.h"

namespace corvane::tools {
namespace {

const char kScreenshotInterface[] = "org.freedesktop.portal.Screenshot";

// The "uri" member of a Response's results, or empty.
std::string response_uri(DBusMessage* response) {
  DBusMessageIter value;
  if (!portal::find_result(response, "uri", &value) ||
      dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING) {
    return {};
  }
  const char* uri = nullptr;
  dbus_message_iter_get_basic(&value, &uri);
  return uri != nullptr ? uri : "";
}

Result<std::string> path_from_file_uri(const std::string& uri) {
  const std::string scheme = "file://";
  if (uri.compare(0, scheme.size(), scheme) != 0) {
    return make_error("screen capture failed: the screenshot portal answered an unsupported URI");
  }
  std::string rest = uri.substr(scheme.size());
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') {
    return make_error("screen capture failed: the screenshot portal answered an unsupported URI");
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() + 0 && hex_value(rest[i + 1]) >= 0 &&
        hex_value(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  if (path.find('\0') != std::string::npos) {
    return make_error("screen capture failed: the screenshot portal answered an unsupported URI");
  }
  return path;
}

}  // namespace

std::optional<std::uint32_t> screenshot_portal_version(const std::string& bus_address) {
  return portal::offered_version(bus_address, kScreenshotInterface);
}

bool desktop_portal_running(const std::string& bus_address) {
  return portal::available(bus_address);
}

bool screenshot_portal_available(const std::string& bus_address) {
  return screenshot_portal_version(bus_address).has_value();
}

namespace {

// Decodes an opened PNG file; file is closed by the caller.
Result<RgbaImage> decode_png_stream(FILE* file) {
  png_image png;
  std::memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_stdio(&png, file) == 0) {
    const std::string text =
        std::string("screen capture failed: cannot read the screenshot: ") + png.message;
    png_image_free(&png);
    return make_error(text);
  }
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image;
  image.width = png.width;
  image.height = png.height;
  try {
    image.pixels.resize(PNG_IMAGE_SIZE(png));
  } catch (const std::exception&) {
    png_image_free(&png);
    return make_error("screen capture failed: the screenshot is too large");
  }
  if (png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) == 0) {
    const std::string text =
        std::string("screen capture failed: cannot read the screenshot: ") + png.message;
    png_image_free(&png);
    return make_error(text);
  }
  return image;
}

bool in_shared_temporary_folder(const std::string& path) {
  std::error_code error;
  const std::filesystem::path folder =
      std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path(), error);
  return !error && (folder == "/tmp" || folder == "/var/tmp");
}

}  // namespace

Result<RgbaImage> decode_png_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return make_error("screen capture failed: cannot read the screenshot: " + os_error_text(errno));
  }
  auto image = decode_png_stream(file);
  (void)std::fclose(file);
  return image;
}

Result<RgbaImage> read_portal_picture(const std::string& path) {
  const bool shared = in_shared_temporary_folder(path);
  // Not through a link, and never blocking on a FIFO someone put there.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return make_error("screen capture failed: cannot read the screenshot: " + os_error_text(errno));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return make_error("screen capture failed: the screenshot is not a regular file");
  }
  if (shared && st.st_uid != geteuid()) {
    close(fd);
    return make_error("screen capture failed: the screenshot file belongs to another user");
  }
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    return make_error("screen capture failed: out of memory");
  }
  auto image = decode_png_stream(file);
  (void)std::fclose(file);
  if (shared) {
    // Only the file read, should another have taken its name meanwhile.
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      unlink(path.c_str());
    }
  }
  return image;
}

Result<RgbaImage> crop_from_layout(const RgbaImage& image, const LogicalBox& layout,
                                   const LogicalBox& output, std::uint32_t width,
                                   std::uint32_t height) {
  if (layout.width <= 0 || layout.height <= 0 || width == 0 || height == 0 || image.width == 0 ||
      image.height == 0) {
    return make_error("screen capture failed: the display lies outside the screenshot");
  }
  const double fx = image.width / layout.width;
  const double fy = image.height / layout.height;
  const double x0 = (output.x - layout.x) * fx;
  const double y0 = (output.y - layout.y) * fy;
  const double step_x = output.width * fx / width;
  const double step_y = output.height * fy / height;
  if (x0 < -0.5 || y0 < -0.5 || x0 + output.width * fx > image.width + 0.5 ||
      y0 + output.height * fy > image.height + 0.5) {
    return make_error("screen capture failed: the display lies outside the screenshot");
  }
  const auto source = [](double start, double step, std::uint32_t i, std::uint32_t limit) {
    const auto v = static_cast<std::int64_t>(std::floor(start + (i + 0.5) * step));
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, limit - 1));
  };
  std::vector<std::uint32_t> columns(width);
  for (std::uint32_t x = 0; x < width; ++x) columns[x] = source(x0, step_x, x, image.width);
  RgbaImage out;
  out.width = width;
  out.height = height;
  try {
    out.pixels.resize(std::size_t{width} * height * 4);
  } catch (const std::exception&) {
    return make_error("screen capture failed: out of memory");
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row =
        image.pixels.data() + std::size_t{source(y0, step_y, y, image.height)} * image.width * 4;
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x)
      std::memcpy(dst + std::size_t{x} * 4, row + std::size_t{columns[x]} * 4, 4);
  }
  return out;
}

Result<RgbaImage> crop_to_display(const RgbaImage& image, const DisplayInfo& display) {
  const std::int64_t x0 = std::max<std::int64_t>(display.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(display.y, 0);
  const std::int64_t x1 =
      std::min<std::int64_t>(std::int64_t{display.x} + display.width, image.width);
  const std::int64_t y1 =
      std::min<std::int64_t>(std::int64_t{display.y} + display.height, image.height);
  if (x1 <= x0 || y1 <= y0) {
    return make_error("screen capture failed: the display lies outside the screenshot");
  }
  if (x0 == 0 && y0 == 0 && x1 == image.width && y1 == image.height) return image;
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(x1 - x0);
  out.height = static_cast<std::uint32_t>(y1 - y0);
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + (std::size_t(y0 + y) * image.width + x0) * 4;
    std::memcpy(out.pixels.data() + std::size_t{y} * out.width * 4, src,
                std::size_t{out.width} * 4);
  }
  return out;
}

Result<RgbaImage> portal_screenshot(const std::string& bus_address,
                                    std::chrono::milliseconds timeout, bool* not_offered) {
  if (not_offered != nullptr) *not_offered = false;
  // One screenshot at a time: a portal may save every picture under one name (the wlroots
  // portal does), and a second call would overwrite, or remove, the file the first still reads.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  const portal::Bus bus(bus_address);
  DBusConnection* c = bus.get();
  if (c == nullptr) {
    return make_error("no connection could be established: (cannot connect to the session bus: " +
                      bus.error_text() + ")");
  }
  const auto answer = portal::request(
      c, kScreenshotInterface, "Screenshot",
      [](DBusMessageIter* args, const std::string& token) {
        DBusMessageIter dict;
        const char* parent = "";
        dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &parent);
        dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{sv}", &dict);
        portal::append_string(&dict, "handle_token", token);
        portal::append_bool(&dict, "interactive", false);
        dbus_message_iter_close_container(args, &dict);
      },
      std::chrono::steady_clock::now() + timeout);
  using Kind = portal::Answer::Kind;
  switch (answer.kind) {
    case Kind::kResponse:
      break;
    case Kind::kCallFailed:
      if (not_offered != nullptr) *not_offered = portal::not_offered(answer.error_name);
      return make_error("screen capture failed: the screenshot portal refused: " + answer.text);
    case Kind::kMatchFailed:
      return make_error("screen capture failed: " + answer.text);
    case Kind::kMalformed:
      return make_error("screen capture failed: the screenshot portal sent a malformed reply");
    case Kind::kDisconnected:
      return make_error("screen capture failed: the session bus connection closed");
    case Kind::kTimedOut:
      return make_error("screen capture failed: the screenshot portal did not answer");
  }
  if (answer.code == 1) return make_error("screen capture failed: the screenshot was cancelled");
  if (answer.code != 0) {
    return make_error("screen capture failed: the screenshot portal reported an error");
  }
  const std::string uri = response_uri(answer.response.get());
  if (uri.empty())
    return make_error("screen capture failed: the screenshot portal sent no picture");
  auto path = path_from_file_uri(uri);
  if (!path) return make_error(path.error());
  return read_portal_picture(*path);
}

PortalScreenBackend::Job PortalScreenBackend::capture_job(const DisplayInfo& display) const {
  return [address = bus_address_, timeout = timeout_, display]() -> Result<RgbaImage> {
    auto image = portal_screenshot(address, timeout);
    if (!image) return image;
    return crop_to_display(*image, display);
  };
}

boost::asio::awaitable<Result<RgbaImage>> PortalScreenBackend::capture(const DisplayInfo& display) {
  const std::function<Result<RgbaImage>()> job = [work = capture_job(display)]() {
    try {
      return work();
    } catch (const std::exception& e) {
      return Result<RgbaImage>(make_error(std::string("screen capture failed: ") + e.what()));
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result<RgbaImage>)>(
      // Only a pointer is captured here: GCC 12 may destroy class-type temporaries of a co_await
      // expression twice. The job lives in this frame until the await completes.
      [job_ptr = &job](auto handler) {
        using Handler = decltype(handler);
        auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(**slot));
        const auto executor = work.get_executor();
        try {
          // The D-Bus wait blocks: it runs on a thread of its own and completes the awaiting
          // task through the task's executor; the work guard keeps that executor running.
          std::thread([job = *job_ptr, slot, work = std::move(work)]() mutable {
            auto result = job();
            boost::asio::post(work.get_executor(), [slot, result = std::move(result)]() mutable {
              std::move (**slot)(std::move(result));
            });
          }).detach();
        } catch (const std::system_error&) {
          boost::asio::post(executor, [slot]() mutable {
            std::move (**slot)(
                Result<RgbaImage>(make_error("screen capture failed: cannot start a thread")));
          });
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace corvane::tools
