#pragma once

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::tools::portal {

// The desktop portal's well-known name, object and request interface.
inline constexpr char kName[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";

// A private bus connection, closed and released on destruction. Empty address: the session bus
// of DBUS_SESSION_BUS_ADDRESS, else the standard socket in XDG_RUNTIME_DIR; never an autolaunched
// bus (libdbus would start one through X11 that outlives this process). Used by one thread at a
// time.
class Bus {
 public:
  explicit Bus(const std::string& address);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  DBusConnection* get() const { return connection_; }
  std::string error_text() const;

 private:
  void close();
  DBusConnection* connection_ = nullptr;
  DBusError error_;
};

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// True when the portal's name has an owner on the bus at address (empty: the session bus).
bool available(const std::string& address);

// What the portal object offers of interface: nullopt when no portal runs or its object does not
// list the interface; else the interface's "version" property, 0 when the portal does not tell.
// Only a portal that already runs is asked (an activatable one is not started). Blocks for at
// most a few seconds.
std::optional<std::uint32_t> offered_version(const std::string& address, const char* interface);

// True when a refused call's error name says that the portal does not offer what was called
// (no such interface, method or object, or no portal at all), rather than that it failed.
bool not_offered(const std::string& error_name);

// A token of our own for the portal's handle_token and session_handle_token options.
std::string random_token();

// Members of an a{sv} options dictionary being written.
void append_string(DBusMessageIter* dict, const char* key, const std::string& value);
void append_bool(DBusMessageIter* dict, const char* key, bool value);
void append_uint32(DBusMessageIter* dict, const char* key, std::uint32_t value);

// The outcome of one portal request (a method call answered later by the Response signal of a
// Request object).
struct Answer {
  enum class Kind {
    kResponse,      // code and results below
    kCallFailed,    // the method call was refused; text holds the bus's reason
    kMatchFailed,   // the bus refused the subscription to the Response; text holds why
    kMalformed,     // the call's reply held no request handle
    kDisconnected,  // the bus connection closed
    kTimedOut,      // no Response in time; the request has been closed
  };
  Kind kind = Kind::kTimedOut;
  std::string text;
  std::string error_name;  // kCallFailed: the D-Bus error's name, when the bus gave one
  std::uint32_t code = 2;  // 0 success, 1 cancelled by the user, 2 other
  Message response;        // the Response signal: (u code, a{sv} results)
};

// Calls interface.method on the portal object with the arguments that `append` writes (it gets
// the handle_token it must put into its options) and waits until `deadline` for the Response.
// Other messages that arrive meanwhile go to `other` when given. Blocks the calling thread.
Answer request(DBusConnection* c, const char* interface, const char* method,
               const std::function<void(DBusMessageIter* args, const std::string& token)>& append,
               std::chrono::steady_clock::time_point deadline,
               const std::function<void(DBusMessage*)>& other = {});

// The value iterator of member `key` of the a{sv} results of a Response, or false.
bool find_result(DBusMessage* response, const char* key, DBusMessageIter* value);

}  // namespace corvane::tools::portal
