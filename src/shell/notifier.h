#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "connection/app_handle.h"

namespace corvane::shell {

// Desktop notifications through org.freedesktop.Notifications on the session bus. A
// notification's "Turn off" is accepted only from the server (the unique bus name) that
// answered the notification, so no other program on the bus can act for the user. Without a
// notification server nothing is shown; the window and the tray still tell. GTK thread only.
class Notifier {
 public:
  // Called for "Turn off" with the notice's tool and connection generation.
  using TurnOff = std::function<void(const std::string& tool, std::uint64_t generation)>;

  Notifier(GDBusConnection* bus, TurnOff turn_off);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void show(const connection::ToolNotice& notice);
  // Closes what is shown for tool (empty: for every tool): its consent has ended.
  void withdraw(std::string_view tool);

  // Tells of a question waiting in the approval dialog (no action: the dialog answers it);
  // shown until withdraw_approval, which the dialog's end calls.
  void show_approval(const std::string& summary, const std::string& body);
  void withdraw_approval();

 private:
  struct Shown {
    std::string tool;  // empty for the approval notice
    std::uint64_t generation = 0;
    std::string server;  // the unique name that answered Notify
    bool approval = false;
  };
  struct Request;

  void close(std::uint32_t id);
  static void on_notified(GObject* bus, GAsyncResult* result, gpointer request);
  static void on_signal(GDBusConnection*, const char* sender, const char* path,
                        const char* interface, const char* signal, GVariant* parameters,
                        gpointer self);

  GDBusConnection* bus_ = nullptr;
  TurnOff turn_off_;
  GCancellable* cancellable_ = nullptr;
  guint subscription_ = 0;
  std::map<std::uint32_t, Shown> shown_;  // by notification id
  // An approval notice is wanted: one whose Notify is answered after the question ended is
  // closed at once.
  bool approval_wanted_ = false;
};

}  // namespace corvane::shell
