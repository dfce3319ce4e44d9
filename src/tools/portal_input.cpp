#include "tools/portal_input.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "tools/portal_dbus.h"
#include "tools/xdo_input.h"

namespace corvane::tools {
namespace {

const char kRemoteDesktop[] = "org.freedesktop.portal.RemoteDesktop";
const char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
const char kSessionInterface[] = "org.freedesktop.portal.Session";

// Device types of SelectDevices and source types of SelectSources.
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
// Persist mode 1: the grant lasts while the program runs (the token is never written down).
constexpr std::uint32_t kPersistWhileRunning = 1;
// A Notify call is answered at once by a working portal.
constexpr std::chrono::milliseconds kNotifyTimeout(5000);

std::string no_connection(const std::string& reason) {
  return "no connection could be established: (" + reason + ")";
}

std::string closed_rule(const std::string& session) {
  return "type='signal',interface='" + std::string(kSessionInterface) + "',member='Closed',path='" +
         session + "'";
}

void append_session(DBusMessageIter* args, const std::string& session) {
  const char* path = session.c_str();
  dbus_message_iter_append_basic(args, DBUS_TYPE_OBJECT_PATH, &path);
}

// Writes an a{sv} holding handle_token and whatever `more` adds.
void append_options(DBusMessageIter* args, const std::string& token,
                    const std::function<void(DBusMessageIter*)>& more = {}) {
  DBusMessageIter dict;
  dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  portal::append_string(&dict, "handle_token", token);
  if (more) more(&dict);
  dbus_message_iter_close_container(args, &dict);
}

// The text of a failed step of opening the session, or empty when the step succeeded.
std::string step_failure(const portal::Answer& a) {
  using Kind = portal::Answer::Kind;
  switch (a.kind) {
    case Kind::kResponse:
      if (a.code == 0) return {};
      if (a.code == 1) return no_connection("the desktop refused remote control");
      return no_connection("the remote desktop portal reported an error");
    case Kind::kCallFailed:
      return no_connection("the remote desktop portal refused: " + a.text);
    case Kind::kMatchFailed:
      return no_connection("the session bus refused a subscription: " + a.text);
    case Kind::kMalformed:
      return no_connection("the remote desktop portal sent a malformed reply");
    case Kind::kDisconnected:
      return no_connection("the session bus connection closed");
    case Kind::kTimedOut:
      return no_connection("the desktop did not answer the remote control request in time");
  }
  return no_connection("the remote desktop portal reported an error");
}

// A string result (or an object path: portals differ in the session handle's type).
std::string string_result(DBusMessage* response, const char* key) {
  DBusMessageIter v;
  if (!portal::find_result(response, key, &v)) return {};
  const int type = dbus_message_iter_get_arg_type(&v);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return {};
  const char* s = nullptr;
  dbus_message_iter_get_basic(&v, &s);
  return s != nullptr ? s : "";
}

// Reads an (ii) pair.
bool int_pair(DBusMessageIter* variant, double* a, double* b) {
  if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_STRUCT) return false;
  DBusMessageIter s;
  dbus_message_iter_recurse(variant, &s);
  dbus_int32_t first = 0;
  dbus_int32_t second = 0;
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return false;
  dbus_message_iter_get_basic(&s, &first);
  if (!dbus_message_iter_next(&s) || dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) {
    return false;
  }
  dbus_message_iter_get_basic(&s, &second);
  *a = first;
  *b = second;
  return true;
}

// The "streams" result of Start: a(ua{sv}) with "position" and "size" in each dictionary.
std::vector<PortalInputBackend::Stream> streams_result(DBusMessage* response) {
  std::vector<PortalInputBackend::Stream> out;
  DBusMessageIter v;
  if (!portal::find_result(response, "streams", &v) ||
      dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_ARRAY) {
    return out;
  }
  DBusMessageIter list;
  dbus_message_iter_recurse(&v, &list);
  while (dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT) {
    DBusMessageIter item;
    dbus_message_iter_recurse(&list, &item);
    PortalInputBackend::Stream stream;
    if (dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_UINT32) {
      dbus_uint32_t node = 0;
      dbus_message_iter_get_basic(&item, &node);
      stream.node = node;
      if (dbus_message_iter_next(&item) &&
          dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_ARRAY) {
        DBusMessageIter props;
        dbus_message_iter_recurse(&item, &props);
        while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
          DBusMessageIter entry;
          dbus_message_iter_recurse(&props, &entry);
          const char* key = nullptr;
          if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&entry, &key);
            if (key != nullptr && dbus_message_iter_next(&entry) &&
                dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
              DBusMessageIter value;
              dbus_message_iter_recurse(&entry, &value);
              if (std::strcmp(key, "position") == 0) int_pair(&value, &stream.x, &stream.y);
              if (std::strcmp(key, "size") == 0) int_pair(&value, &stream.width, &stream.height);
            }
          }
          dbus_message_iter_next(&props);
        }
      }
      out.push_back(stream);
    }
    dbus_message_iter_next(&list);
  }
  return out;
}

}  // namespace

bool remote_desktop_portal_available(const std::string& bus_address) {
  return portal::offered_version(bus_address, kRemoteDesktop).has_value();
}

StreamPoint point_in_streams(const std::vector<PortalInputBackend::Stream>& streams,
                             LogicalPoint p) {
  if (streams.empty()) return {0, p.x, p.y};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    if (p.x >= s.x && p.x < s.x + s.width && p.y >= s.y && p.y < s.y + s.height) {
      return {i, p.x - s.x, p.y - s.y};
    }
  }
  // Outside every stream (one the user did not share): the nearest point of the nearest stream,
  // the first of equally near ones.
  StreamPoint best;
  double best_distance = -1;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const auto& s = streams[i];
    const double x = s.width > 0 ? std::clamp(p.x - s.x, 0.0, s.width - 1) : p.x - s.x;
    const double y = s.height > 0 ? std::clamp(p.y - s.y, 0.0, s.height - 1) : p.y - s.y;
    const double dx = p.x - s.x - x;
    const double dy = p.y - s.y - y;
    if (best_distance < 0 || dx * dx + dy * dy < best_distance) {
      best = {i, x, y};
      best_distance = dx * dx + dy * dy;
    }
  }
  return best;
}

PortalInputBackend::PortalInputBackend(std::string bus_address, std::chrono::milliseconds timeout,
                                       OutputSource outputs, std::shared_ptr<OutputPlaces> places)
    : bus_address_(std::move(bus_address)),
      timeout_(timeout),
      outputs_(std::move(outputs)),
      places_(std::move(places)) {}

PortalInputBackend::~PortalInputBackend() {
  const std::lock_guard lock(mutex_);
  close_session_locked();
}

void PortalInputBackend::close_session_locked() {
  if (bus_ && bus_->get() != nullptr && !session_.empty() && !closed_) {
    if (const portal::Message close{dbus_message_new_method_call(portal::kName, session_.c_str(),
                                                                 kSessionInterface, "Close")}) {
      dbus_message_set_no_reply(close.get(), TRUE);
      dbus_connection_send(bus_->get(), close.get(), nullptr);
      dbus_connection_flush(bus_->get());
    }
  }
  if (bus_ && bus_->get() != nullptr && !session_.empty()) {
    dbus_bus_remove_match(bus_->get(), closed_rule(session_).c_str(), nullptr);
  }
  session_.clear();
  closed_ = false;
  streams_.clear();
}

Status PortalInputBackend::open_session_locked() {
  // Signals that came since the last call: the portal may have closed the session.
  if (bus_ && bus_->get() != nullptr) {
    DBusConnection* c = bus_->get();
    dbus_connection_read_write(c, 0);
    while (const portal::Message m{dbus_connection_pop_message(c)}) {
      if (!session_.empty() && dbus_message_is_signal(m.get(), kSessionInterface, "Closed") &&
          dbus_message_has_path(m.get(), session_.c_str())) {
        closed_ = true;
      }
    }
    if (!dbus_connection_get_is_connected(c)) {
      session_.clear();
      streams_.clear();
      bus_.reset();
    }
  }
  if (closed_) close_session_locked();
  if (!session_.empty()) return Ok{};

  if (!bus_) bus_ = std::make_unique<portal::Bus>(bus_address_);
  DBusConnection* c = bus_->get();
  if (c == nullptr) {
    const std::string reason = "cannot connect to the session bus: " + bus_->error_text();
    bus_.reset();
    return make_error(no_connection(reason));
  }
  const auto deadline = [this] { return std::chrono::steady_clock::now() + timeout_; };
  const auto watch_closed = [this](DBusMessage* m) {
    if (!session_.empty() && dbus_message_is_signal(m, kSessionInterface, "Closed") &&
        dbus_message_has_path(m, session_.c_str())) {
      closed_ = true;
    }
  };

  const std::string session_token = portal::random_token();
  auto created = portal::request(
      c, kRemoteDesktop, "CreateSession",
      [&](DBusMessageIter* args, const std::string& token) {
        append_options(args, token, [&](DBusMessageIter* dict) {
          portal::append_string(dict, "session_handle_token", session_token);
        });
      },
      deadline());
  if (auto text = step_failure(created); !text.empty()) return make_error(text);
  session_ = string_result(created.response.get(), "session_handle");
  if (session_.empty()) {
    return make_error(no_connection("the remote desktop portal sent a malformed reply"));
  }
  dbus_bus_add_match(c, closed_rule(session_).c_str(), nullptr);

  const auto fail = [this](const std::string& text) -> Status {
    close_session_locked();
    return make_error(text);
  };
  auto devices = portal::request(
      c, kRemoteDesktop, "SelectDevices",
      [&](DBusMessageIter* args, const std::string& token) {
        append_session(args, session_);
        append_options(args, token, [&](DBusMessageIter* dict) {
          portal::append_uint32(dict, "types", kKeyboard | kPointer);
          portal::append_uint32(dict, "persist_mode", kPersistWhileRunning);
          if (!restore_token_.empty()) portal::append_string(dict, "restore_token", restore_token_);
        });
      },
      deadline(), watch_closed);
  if (auto text = step_failure(devices); !text.empty()) return fail(text);

  // A monitor stream in the same session gives absolute pointer motion its frame of reference;
  // no frame of it is ever read.
  auto sources = portal::request(
      c, kScreenCast, "SelectSources",
      [&](DBusMessageIter* args, const std::string& token) {
        append_session(args, session_);
        append_options(args, token, [&](DBusMessageIter* dict) {
          portal::append_uint32(dict, "types", kMonitor);
          portal::append_bool(dict, "multiple", true);
        });
      },
      deadline(), watch_closed);
  if (auto text = step_failure(sources); !text.empty()) return fail(text);

  // The desktop asks the user here.
  auto started = portal::request(
      c, kRemoteDesktop, "Start",
      [&](DBusMessageIter* args, const std::string& token) {
        append_session(args, session_);
        const char* parent = "";
        dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &parent);
        append_options(args, token);
      },
      deadline(), watch_closed);
  if (auto text = step_failure(started); !text.empty()) return fail(text);
  if (closed_) return fail(no_connection("the desktop closed the remote control session"));
  streams_ = streams_result(started.response.get());
  if (auto token = string_result(started.response.get(), "restore_token"); !token.empty()) {
    restore_token_ = std::move(token);
  }
  return Ok{};
}

bool PortalInputBackend::notify_locked(const char* method,
                                       const std::function<void(void*)>& append) {
  const portal::Message call(
      dbus_message_new_method_call(portal::kName, portal::kPath, kRemoteDesktop, method));
  if (!call) return false;
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  append_session(&args, session_);
  DBusMessageIter dict;
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  dbus_message_iter_close_container(&args, &dict);
  append(&args);
  DBusError error;
  dbus_error_init(&error);
  const portal::Message reply(dbus_connection_send_with_reply_and_block(
      bus_->get(), call.get(), static_cast<int>(kNotifyTimeout.count()), &error));
  dbus_error_free(&error);
  if (!reply) {
    // The session is of no use any more (closed, or the portal lost it): open a new one next time.
    close_session_locked();
    return false;
  }
  return true;
}

Result<PointerPosition> PortalInputBackend::mouse_move(std::int32_t x, std::int32_t y) {
  const std::lock_guard lock(mutex_);
  if (auto st = open_session_locked(); !st) return make_error(st.error());
  if (streams_.empty()) return make_error(kMoveFailedText);
  const std::vector<WaylandOutput> outputs = outputs_ ? outputs_() : std::vector<WaylandOutput>{};
  const std::vector<PlacedOutput> places =
      places_ ? places_->place(outputs) : place_outputs(outputs);
  const LogicalPoint point = desktop_to_logical(outputs, places, x, y);
  const StreamPoint target = point_in_streams(streams_, point);
  const dbus_uint32_t node = streams_[target.index].node;
  const bool sent = notify_locked("NotifyPointerMotionAbsolute", [&](void* a) {
    auto* args = static_cast<DBusMessageIter*>(a);
    const double sx = target.x;
    const double sy = target.y;
    dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &node);
    dbus_message_iter_append_basic(args, DBUS_TYPE_DOUBLE, &sx);
    dbus_message_iter_append_basic(args, DBUS_TYPE_DOUBLE, &sy);
  });
  if (!sent) return make_error(kMoveFailedText);
  return went_to(places, x, y);
}

Status PortalInputBackend::mouse_click(int button, bool double_click) {
  const std::lock_guard lock(mutex_);
  if (auto st = open_session_locked(); !st) return st;
  const dbus_int32_t code = button == 2 ? BTN_MIDDLE : button == 3 ? BTN_RIGHT : BTN_LEFT;
  const auto send = [&](dbus_uint32_t state) {
    return notify_locked("NotifyPointerButton", [&](void* a) {
      auto* args = static_cast<DBusMessageIter*>(a);
      dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &code);
      dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &state);
    });
  };
  if (!send(1) || !send(0)) return make_error(kClickFailedText);
  if (double_click) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!send(1) || !send(0)) return make_error(kClickFailedText);
  }
  return Ok{};
}

Status PortalInputBackend::type_text(std::string_view text) {
  const std::atomic<bool> never{false};
  return type_text_until(text, never);
}

Status PortalInputBackend::type_text_until(std::string_view text, const std::atomic<bool>& stop) {
  const std::lock_guard lock(mutex_);
  if (auto st = open_session_locked(); !st) return st;
  if (text.empty()) return Ok{};
  if (text.find('\0') != std::string_view::npos) return make_error(kNulInTextText);
  for (const char32_t cp : decode_utf8(text)) {
    if (stop.load(std::memory_order_relaxed)) return make_error(kTypingStoppedText);
    const auto keysym = static_cast<dbus_int32_t>(keysym_for_code_point(cp));
    const auto send = [&](dbus_uint32_t state) {
      return notify_locked("NotifyKeyboardKeysym", [&](void* a) {
        auto* args = static_cast<DBusMessageIter*>(a);
        dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &keysym);
        dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &state);
      });
    };
    if (!send(1) || !send(0)) return make_error(kTypeFailedText);
    std::this_thread::sleep_for(std::chrono::microseconds(kTypeDelayMappedUs));
  }
  return Ok{};
}

}  // namespace corvane::tools
