#include "tools/portal_capture.h"

#include <dbus/dbus.h>
#include <png.h>
#include <sys/stat.h>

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
#include <random>
#include <system_error>
#include <thread>

namespace corvane::tools {
namespace {

const char kPortalName[] = "org.freedesktop.portal.Desktop";
const char kPortalPath[] = "/org/freedesktop/portal/desktop";
const char kScreenshotInterface[] = "org.freedesktop.portal.Screenshot";
const char kRequestInterface[] = "org.freedesktop.portal.Request";

// DBUS_SESSION_BUS_ADDRESS, else the standard socket in XDG_RUNTIME_DIR when it exists.
std::string session_bus_address() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program calls setenv
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return env;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

// A private bus connection, closed and released on destruction.
class Bus {
 public:
  explicit Bus(const std::string& address) {
    dbus_error_init(&error_);
    if (address.empty()) {
      // Only an existing session bus: with no address libdbus would autolaunch a bus daemon
      // through X11 that outlives this process.
      const std::string session = session_bus_address();
      if (session.empty()) return;
      connection_ = dbus_connection_open_private(session.c_str(), &error_);
      if (connection_ != nullptr && !dbus_bus_register(connection_, &error_)) close();
    } else {
      connection_ = dbus_connection_open_private(address.c_str(), &error_);
      if (connection_ != nullptr && !dbus_bus_register(connection_, &error_)) close();
    }
    if (connection_ != nullptr) dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  }
  ~Bus() {
    close();
    dbus_error_free(&error_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  DBusConnection* get() const { return connection_; }
  std::string error_text() const {
    return dbus_error_is_set(&error_) ? error_.message : "no session bus address";
  }

 private:
  void close() {
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
      connection_ = nullptr;
    }
  }
  DBusConnection* connection_ = nullptr;
  DBusError error_;
};

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

std::string response_rule(const std::string& path) {
  return "type='signal',interface='" + std::string(kRequestInterface) +
         "',member='Response',path='" + path + "'";
}

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string token = "corvane";
  for (int i = 0; i < 16; ++i) token.push_back("0123456789abcdef"[digit(device)]);
  return token;
}

// ":1.42" gives "1_42", as the portal forms its request paths.
std::string sender_path_part(const char* unique_name) {
  std::string out;
  for (const char* p = unique_name; *p != '\0'; ++p) {
    if (*p == ':') continue;
    out.push_back(*p == '.' ? '_' : *p);
  }
  return out;
}

void append_dict_entry_string(DBusMessageIter* dict, const char* key, const char* value) {
  DBusMessageIter entry;
  DBusMessageIter variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

void append_dict_entry_bool(DBusMessageIter* dict, const char* key, bool value) {
  DBusMessageIter entry;
  DBusMessageIter variant;
  const dbus_bool_t v = value ? TRUE : FALSE;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

struct Response {
  std::uint32_t code = 2;
  std::string uri;
};

Response parse_response(DBusMessage* message) {
  Response r;
  DBusMessageIter args;
  if (!dbus_message_iter_init(message, &args) ||
      dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) {
    return r;
  }
  dbus_uint32_t code = 2;
  dbus_message_iter_get_basic(&args, &code);
  r.code = code;
  if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
    return r;
  }
  DBusMessageIter dict;
  dbus_message_iter_recurse(&args, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &key);
      if (dbus_message_iter_next(&entry) &&
          dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT && key != nullptr &&
          std::strcmp(key, "uri") == 0) {
        DBusMessageIter variant;
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
          const char* uri = nullptr;
          dbus_message_iter_get_basic(&variant, &uri);
          if (uri != nullptr) r.uri = uri;
        }
      }
    }
    dbus_message_iter_next(&dict);
  }
  return r;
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
  const Bus bus(bus_address);
  if (bus.get() == nullptr) return false;
  DBusError error;
  dbus_error_init(&error);
  const bool has_owner = dbus_bus_name_has_owner(bus.get(), kPortalName, &error) != FALSE;
  dbus_error_free(&error);
  return has_owner;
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
  const Bus bus(bus_address);
  DBusConnection* c = bus.get();
  if (c == nullptr) {
    return make_error("no connection could be established: (cannot connect to the session bus: " +
                      bus.error_text() + ")");
  }
  const char* unique = dbus_bus_get_unique_name(c);
  if (unique == nullptr) return make_error("screen capture failed: no name on the session bus");
  const std::string token = random_token();
  const std::string predicted =
      std::string(kPortalPath) + "/request/" + sender_path_part(unique) + "/" + token;

  DBusError error;
  dbus_error_init(&error);
  // Subscribed before the call: the portal may answer before the call's reply arrives.
  dbus_bus_add_match(c, response_rule(predicted).c_str(), &error);
  if (dbus_error_is_set(&error)) {
    const std::string text = std::string("screen capture failed: ") + error.message;
    dbus_error_free(&error);
    return make_error(text);
  }

  Message call(
      dbus_message_new_method_call(kPortalName, kPortalPath, kScreenshotInterface, "Screenshot"));
  if (!call) return make_error("screen capture failed: out of memory");
  {
    DBusMessageIter args;
    DBusMessageIter dict;
    const char* parent = "";
    dbus_message_iter_init_append(call.get(), &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    append_dict_entry_string(&dict, "handle_token", token.c_str());
    append_dict_entry_bool(&dict, "interactive", false);
    dbus_message_iter_close_container(&args, &dict);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Message reply(dbus_connection_send_with_reply_and_block(
      c, call.get(), static_cast<int>(std::min<std::int64_t>(timeout.count(), 0x7FFFFFFF)),
      &error));
  if (!reply) {
    const std::string text = std::string("screen capture failed: the screenshot portal refused: ") +
                             (dbus_error_is_set(&error) ? error.message : "no reply");
    dbus_error_free(&error);
    return make_error(text);
  }
  const char* handle_c = nullptr;
  if (!dbus_message_get_args(reply.get(), &error, DBUS_TYPE_OBJECT_PATH, &handle_c,
                             DBUS_TYPE_INVALID)) {
    dbus_error_free(&error);
    return make_error("screen capture failed: the screenshot portal sent a malformed reply");
  }
  const std::string handle = handle_c;
  if (handle != predicted) {
    // An older portal picks its own path: listen there instead.
    dbus_bus_add_match(c, response_rule(handle).c_str(), &error);
    if (dbus_error_is_set(&error)) {
      const std::string text = std::string("screen capture failed: ") + error.message;
      dbus_error_free(&error);
      return make_error(text);
    }
  }

  for (;;) {
    while (Message m{dbus_connection_pop_message(c)}) {
      if (dbus_message_is_signal(m.get(), kRequestInterface, "Response") &&
          dbus_message_has_path(m.get(), handle.c_str())) {
        const Response r = parse_response(m.get());
        if (r.code == 1) return make_error("screen capture failed: the screenshot was cancelled");
        if (r.code != 0)
          return make_error("screen capture failed: the screenshot portal reported an error");
        if (r.uri.empty())
          return make_error("screen capture failed: the screenshot portal sent no picture");
        auto path = path_from_file_uri(r.uri);
        if (!path) return make_error(path.error());
        return decode_png_file(*path);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!dbus_connection_read_write(c,
                                    static_cast<int>(std::min<std::int64_t>(left.count(), 1000)))) {
      return make_error("screen capture failed: the session bus connection closed");
    }
  }
  // Give the request up so that the portal does not keep it open.
  if (Message close{
          dbus_message_new_method_call(kPortalName, handle.c_str(), kRequestInterface, "Close")}) {
    dbus_message_set_no_reply(close.get(), TRUE);
    dbus_connection_send(c, close.get(), nullptr);
    dbus_connection_flush(c);
  }
  return make_error("screen capture failed: the screenshot portal did not answer");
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
