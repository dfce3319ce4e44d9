#include "tools/portal_dbus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

namespace corvane::tools::portal {
namespace {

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

std::string response_rule(const std::string& path) {
  return "type='signal',interface='" + std::string(kRequestInterface) +
         "',member='Response',path='" + path + "'";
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

template <typename T>
void append_entry(DBusMessageIter* dict, const char* key, int type, const char* signature,
                  const T& value) {
  DBusMessageIter entry;
  DBusMessageIter variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, type, &value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

std::uint32_t response_code(DBusMessage* message) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(message, &args) ||
      dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) {
    return 2;
  }
  dbus_uint32_t code = 2;
  dbus_message_iter_get_basic(&args, &code);
  return code;
}

}  // namespace

Bus::Bus(const std::string& address) {
  dbus_error_init(&error_);
  const std::string target = address.empty() ? session_bus_address() : address;
  if (target.empty()) return;
  connection_ = dbus_connection_open_private(target.c_str(), &error_);
  if (connection_ != nullptr && !dbus_bus_register(connection_, &error_)) close();
  if (connection_ != nullptr) dbus_connection_set_exit_on_disconnect(connection_, FALSE);
}

Bus::~Bus() {
  close();
  dbus_error_free(&error_);
}

std::string Bus::error_text() const {
  return dbus_error_is_set(&error_) ? error_.message : "no session bus address";
}

void Bus::close() {
  if (connection_ != nullptr) {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
  }
}

bool available(const std::string& address) {
  const Bus bus(address);
  if (bus.get() == nullptr) return false;
  DBusError error;
  dbus_error_init(&error);
  const bool has_owner = dbus_bus_name_has_owner(bus.get(), kName, &error) != FALSE;
  dbus_error_free(&error);
  return has_owner;
}

std::optional<std::uint32_t> offered_version(const std::string& address, const char* interface) {
  if (!available(address)) return std::nullopt;
  const Bus bus(address);
  if (bus.get() == nullptr) return std::nullopt;
  const int timeout_ms = 2000;
  const Message introspect(dbus_message_new_method_call(
      kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect"));
  if (!introspect) return std::nullopt;
  DBusError error;
  dbus_error_init(&error);
  const Message xml_reply(
      dbus_connection_send_with_reply_and_block(bus.get(), introspect.get(), timeout_ms, &error));
  dbus_error_free(&error);
  const char* xml = nullptr;
  if (!xml_reply ||
      !dbus_message_get_args(xml_reply.get(), nullptr, DBUS_TYPE_STRING, &xml, DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  if (std::strstr(xml, ("\"" + std::string(interface) + "\"").c_str()) == nullptr) {
    return std::nullopt;
  }
  const Message get(
      dbus_message_new_method_call(kName, kPath, "org.freedesktop.DBus.Properties", "Get"));
  if (!get) return 0;
  const char* property = "version";
  dbus_message_append_args(get.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                           DBUS_TYPE_INVALID);
  dbus_error_init(&error);
  const Message reply(
      dbus_connection_send_with_reply_and_block(bus.get(), get.get(), timeout_ms, &error));
  dbus_error_free(&error);
  DBusMessageIter args;
  DBusMessageIter value;
  if (!reply || !dbus_message_iter_init(reply.get(), &args) ||
      dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT) {
    return 0;
  }
  dbus_message_iter_recurse(&args, &value);
  if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_UINT32) return 0;
  dbus_uint32_t version = 0;
  dbus_message_iter_get_basic(&value, &version);
  return version;
}

bool not_offered(const std::string& error_name) {
  return error_name == DBUS_ERROR_UNKNOWN_INTERFACE || error_name == DBUS_ERROR_UNKNOWN_METHOD ||
         error_name == DBUS_ERROR_UNKNOWN_OBJECT || error_name == DBUS_ERROR_SERVICE_UNKNOWN ||
         error_name == DBUS_ERROR_NAME_HAS_NO_OWNER;
}

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string token = "corvane";
  for (int i = 0; i < 16; ++i) token.push_back("0123456789abcdef"[digit(device)]);
  return token;
}

void append_string(DBusMessageIter* dict, const char* key, const std::string& value) {
  append_entry(dict, key, DBUS_TYPE_STRING, "s", value.c_str());
}

void append_bool(DBusMessageIter* dict, const char* key, bool value) {
  const dbus_bool_t v = value ? TRUE : FALSE;
  append_entry(dict, key, DBUS_TYPE_BOOLEAN, "b", v);
}

void append_uint32(DBusMessageIter* dict, const char* key, std::uint32_t value) {
  const dbus_uint32_t v = value;
  append_entry(dict, key, DBUS_TYPE_UINT32, "u", v);
}

Answer request(DBusConnection* c, const char* interface, const char* method,
               const std::function<void(DBusMessageIter* args, const std::string& token)>& append,
               std::chrono::steady_clock::time_point deadline,
               const std::function<void(DBusMessage*)>& other) {
  Answer answer;
  const char* unique = dbus_bus_get_unique_name(c);
  if (unique == nullptr) {
    answer.kind = Answer::Kind::kCallFailed;
    answer.text = "no name on the session bus";
    return answer;
  }
  const std::string token = random_token();
  const std::string predicted =
      std::string(kPath) + "/request/" + sender_path_part(unique) + "/" + token;

  DBusError error;
  dbus_error_init(&error);
  const auto fail = [&](Answer::Kind kind) {
    answer.kind = kind;
    answer.text = dbus_error_is_set(&error) ? error.message : "no reply";
    if (dbus_error_is_set(&error) && error.name != nullptr) answer.error_name = error.name;
    dbus_error_free(&error);
    return std::move(answer);
  };
  // Subscribed before the call: the portal may answer before the call's reply arrives.
  dbus_bus_add_match(c, response_rule(predicted).c_str(), &error);
  if (dbus_error_is_set(&error)) return fail(Answer::Kind::kMatchFailed);

  const Message call(dbus_message_new_method_call(kName, kPath, interface, method));
  if (!call) {
    answer.kind = Answer::Kind::kCallFailed;
    answer.text = "out of memory";
    return answer;
  }
  DBusMessageIter args;
  dbus_message_iter_init_append(call.get(), &args);
  append(&args, token);
  const auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
  };
  const Message reply(dbus_connection_send_with_reply_and_block(
      c, call.get(), static_cast<int>(std::clamp<std::int64_t>(left_ms(), 1, 0x7FFFFFFF)), &error));
  if (!reply) return fail(Answer::Kind::kCallFailed);
  const char* handle_c = nullptr;
  if (!dbus_message_get_args(reply.get(), &error, DBUS_TYPE_OBJECT_PATH, &handle_c,
                             DBUS_TYPE_INVALID)) {
    return fail(Answer::Kind::kMalformed);
  }
  const std::string handle = handle_c;
  if (handle != predicted) {
    // An older portal picks its own path: listen there instead.
    dbus_bus_add_match(c, response_rule(handle).c_str(), &error);
    if (dbus_error_is_set(&error)) return fail(Answer::Kind::kMatchFailed);
  }

  for (;;) {
    while (Message m{dbus_connection_pop_message(c)}) {
      if (dbus_message_is_signal(m.get(), kRequestInterface, "Response") &&
          dbus_message_has_path(m.get(), handle.c_str())) {
        answer.kind = Answer::Kind::kResponse;
        answer.code = response_code(m.get());
        answer.response = std::move(m);
        return answer;
      }
      if (other) other(m.get());
    }
    const auto left = left_ms();
    if (left <= 0) break;
    if (!dbus_connection_read_write(c, static_cast<int>(std::min<std::int64_t>(left, 1000)))) {
      answer.kind = Answer::Kind::kDisconnected;
      return answer;
    }
  }
  // Give the request up so that the portal does not keep it open (its dialog closes too).
  if (const Message close{
          dbus_message_new_method_call(kName, handle.c_str(), kRequestInterface, "Close")}) {
    dbus_message_set_no_reply(close.get(), TRUE);
    dbus_connection_send(c, close.get(), nullptr);
    dbus_connection_flush(c);
  }
  answer.kind = Answer::Kind::kTimedOut;
  return answer;
}

bool find_result(DBusMessage* response, const char* key, DBusMessageIter* value) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(response, &args) || !dbus_message_iter_next(&args) ||
      dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
    return false;
  }
  DBusMessageIter dict;
  dbus_message_iter_recurse(&args, &dict);
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&dict, &entry);
    const char* name = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &name);
      if (name != nullptr && std::strcmp(name, key) == 0 && dbus_message_iter_next(&entry) &&
          dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&entry, value);
        return true;
      }
    }
    dbus_message_iter_next(&dict);
  }
  return false;
}

}  // namespace corvane::tools::portal
