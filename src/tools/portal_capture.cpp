#include "tools/portal_capture.h"

#include <dbus/dbus.h>
#include <png.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

bool screenshot_portal_available(const std::string& bus_address) {
  return portal::available(bus_address);
}

Result<RgbaImage> decode_png_file(const std::string& path) {
  png_image png;
  std::memset(&png, 0, sizeof(png));
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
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
                                    std::chrono::milliseconds timeout) {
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
  return decode_png_file(*path);
}

boost::asio::awaitable<Result<RgbaImage>> PortalScreenBackend::capture(const DisplayInfo& display) {
  const std::string address = bus_address_;
  const auto timeout = timeout_;
  const std::function<Result<RgbaImage>()> job = [address, timeout,
                                                  display]() -> Result<RgbaImage> {
    try {
      auto image = portal_screenshot(address, timeout);
      if (!image) return image;
      return crop_to_display(*image, display);
    } catch (const std::exception& e) {
      return make_error(std::string("screen capture failed: ") + e.what());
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
