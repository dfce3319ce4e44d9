#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::shell {

class StatusIconFallback;

// The one tray icon: a StatusNotifierItem on the session bus with a dbusmenu menu, and a
// GtkStatusIcon shown instead while no StatusNotifierWatcher is on the bus. GTK thread only.
class Tray {
 public:
  struct Handlers {
    std::function<void()> toggle_window;  // left click
    std::function<void()> show_window;    // "Open Corvane"
    std::function<void()> quit;           // "Quit"
  };

  // The packaged tray icon (image and title); nothing is exported until setup.
  explicit Tray(GdkPixbuf* icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // setup_tray: builds the menu, attaches it and the handlers, exports the item on the
  // connection and registers it with every watcher that appears. Call once.
  Status setup(GDBusConnection* connection, Handlers handlers);

  // The tooltip text (empty: none). Before setup only remembered.
  void set_tooltip(const std::string& text);

  const std::string& tooltip() const { return tooltip_; }

  // The state icon of that name ("corvane-connected", "corvane-disconnected",
  // "corvane-active"): its name goes to hosts when the icon theme holds it, its embedded image
  // always. Before the first call the packaged image is shown.
  void set_icon_name(std::string_view name);

  // True while some tray shows the icon: a StatusNotifierWatcher is on the bus, or an XEmbed
  // tray holds the fallback icon.
  bool shown_by_host() const;

  // Routes a menu choice by item identifier; unknown identifiers do nothing.
  void choose_menu_item(std::string_view id);

 private:
  static void on_method_call(GDBusConnection*, const char* sender, const char* path,
                             const char* interface, const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path,
                                   const char* interface, const char* property, GError** error,
                                   gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
  static void on_registered(GObject* connection, GAsyncResult* result, gpointer self);

  GVariant* tooltip_variant() const;
  void show_fallback(bool visible);

  GdkPixbuf* icon_ = nullptr;
  GVariant* icon_pixmaps_ = nullptr;
  std::string icon_name_;  // the state's name, also when the theme lacks it
  bool themed_ = false;    // the icon theme holds icon_name_: hosts are given the name
  bool watcher_ = false;   // a StatusNotifierWatcher owns its name
  std::string tooltip_;
  Handlers handlers_;
  GDBusConnection* connection_ = nullptr;
  guint object_id_ = 0;
  guint watch_id_ = 0;
  GCancellable* cancellable_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::unique_ptr<StatusIconFallback> fallback_;
};

// The pixmaps of a StatusNotifierItem (a(iiay)): ARGB32 in network byte order.
GVariant* sni_pixmaps_from_pixbuf(GdkPixbuf* pixbuf);

}  // namespace corvane::shell
