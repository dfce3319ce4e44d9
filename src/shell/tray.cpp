#include "shell/tray.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "config/build_settings.h"
#include "shell/status_icon.h"

namespace corvane::shell {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct MenuEntry {
  const char* label;
  const char* id;
};
constexpr MenuEntry kMenu[] = {{"Open Corvane", "show"}, {"Quit", "quit"}};

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

#ifdef CORVANE_TEST_HOOKS
// Test builds only: a marker file makes setup fail, so that the fatal start-up path can be run.
bool tray_failure_requested() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return false;
  const std::string marker = std::string(runtime) + "/corvane-test-fail-tray-setup";
  return g_file_test(marker.c_str(), G_FILE_TEST_EXISTS) != FALSE;
}
#endif

}  // namespace

GVariant* sni_pixmaps_from_pixbuf(GdkPixbuf* source) {
  if (source == nullptr) return empty_pixmaps();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(source)
                          ? GDK_PIXBUF(g_object_ref(source))
                          : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guchar> argb;
  argb.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* rgba = row + static_cast<ptrdiff_t>(x) * 4;
      argb.insert(argb.end(), {rgba[3], rgba[0], rgba[1], rgba[2]});
    }
  }
  g_object_unref(pixbuf);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* entry = g_variant_new("(ii@ay)", width, height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
}

Tray::Tray(GdkPixbuf* icon) : icon_(icon != nullptr ? GDK_PIXBUF(g_object_ref(icon)) : nullptr) {
  icon_pixmaps_ = g_variant_ref_sink(sni_pixmaps_from_pixbuf(icon_));
}

Tray::~Tray() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
  if (menu_root_ != nullptr) g_object_unref(menu_root_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (connection_ != nullptr) g_object_unref(connection_);
  fallback_.reset();
  g_variant_unref(icon_pixmaps_);
  if (icon_ != nullptr) g_object_unref(icon_);
}

Status Tray::setup(GDBusConnection* connection, Handlers handlers) {
#ifdef CORVANE_TEST_HOOKS
  if (tray_failure_requested()) return make_error("the tray icon was refused by a test hook");
#endif
  if (connection == nullptr) return make_error("no session bus for the tray icon");
  handlers_ = std::move(handlers);
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));

  menu_root_ = dbusmenu_menuitem_new();
  for (const auto& entry : kMenu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    g_object_set_data(G_OBJECT(item), "corvane-id", const_cast<char*>(entry.id));
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* activated, guint, gpointer self) {
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(activated), "corvane-id"));
                       static_cast<Tray*>(self)->choose_menu_item(id);
                     }),
                     this);
    if (!dbusmenu_menuitem_child_append(menu_root_, item)) {
      g_object_unref(item);
      return make_error("cannot build the tray menu");
    }
    g_object_unref(item);
  }
  menu_server_ = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server_, menu_root_);

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return make_error(message);
  }
  static const GDBusInterfaceVTable vtable = {on_method_call, on_get_property, nullptr, {}};
  object_id_ = g_dbus_connection_register_object(connection_, kItemPath, node->interfaces[0],
                                                 &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (object_id_ == 0) {
    std::string message = error->message;
    g_error_free(error);
    return make_error(message);
  }

  cancellable_ = g_cancellable_new();
  watch_id_ =
      g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     on_watcher_appeared, on_watcher_vanished, this, nullptr);
  return Ok{};
}

void Tray::set_tooltip(const std::string& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  if (fallback_) fallback_->set_tooltip(tooltip_);
  if (object_id_ != 0) {
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, "NewToolTip",
                                  nullptr, nullptr);
  }
}

void Tray::set_icon_name(std::string_view name) {
  if (name == icon_name_) return;
  const std::string resource = "/dev/corvane/icons/status/" + std::string(name) + "-32.png";
  GdkPixbuf* image = gdk_pixbuf_new_from_resource(resource.c_str(), nullptr);
  if (image == nullptr) return;  // not one of the state icons
  icon_name_ = std::string(name);
  themed_ = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon_name_.c_str()) != FALSE;
  if (icon_ != nullptr) g_object_unref(icon_);
  icon_ = image;
  g_variant_unref(icon_pixmaps_);
  icon_pixmaps_ = g_variant_ref_sink(sni_pixmaps_from_pixbuf(icon_));
  if (fallback_) fallback_->set_icon(icon_);
  if (object_id_ != 0) {
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, "NewIcon",
                                  nullptr, nullptr);
  }
}

bool Tray::shown_by_host() const { return watcher_ || (fallback_ && fallback_->embedded()); }

void Tray::choose_menu_item(std::string_view id) {
  if (id == "show") {
    if (handlers_.show_window) handlers_.show_window();
  } else if (id == "quit") {
    if (handlers_.quit) handlers_.quit();
  }
}

GVariant* Tray::tooltip_variant() const {
  return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
}

void Tray::show_fallback(bool visible) {
  if (fallback_) {
    fallback_->set_visible(visible);
    return;
  }
  // Made when first needed, so that it is embedded once rather than made hidden and then shown.
  if (!visible) return;
  fallback_ = std::make_unique<StatusIconFallback>(
      icon_, [this] { handlers_.toggle_window(); },
      [this](std::string_view id) { choose_menu_item(id); });
  fallback_->set_tooltip(tooltip_);
}

void Tray::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                          const char* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer self_data) {
  auto* self = static_cast<Tray*>(self_data);
  // Activate is the host's primary click; the menu is the host's to show from Menu, so
  // ContextMenu, SecondaryActivate and Scroll change nothing.
  if (g_strcmp0(method, "Activate") == 0 && self->handlers_.toggle_window) {
    self->handlers_.toggle_window();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* Tray::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                const char* property, GError** error, gpointer self_data) {
  auto* self = static_cast<Tray*>(self_data);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(config::kAppId);
  if (name == "Title") return g_variant_new_string(config::kProductName);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return g_variant_ref(self->icon_pixmaps_);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  // A name the theme cannot resolve would show hosts a missing icon instead of the pixmap.
  if (name == "IconName")
    return g_variant_new_string(self->themed_ ? self->icon_name_.c_str() : "");
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") return self->tooltip_variant();
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

void Tray::on_watcher_appeared(GDBusConnection* connection, const char*, const char*,
                               gpointer self_data) {
  auto* self = static_cast<Tray*>(self_data);
  self->watcher_ = true;
  g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(connection)),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_, on_registered,
                         self);
}

void Tray::on_registered(GObject* connection, GAsyncResult* result, gpointer self_data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // The tray is gone when cancelled; otherwise the watcher refused us and only the XEmbed
    // icon can show the program.
    if (!cancelled) static_cast<Tray*>(self_data)->show_fallback(true);
    return;
  }
  static_cast<Tray*>(self_data)->show_fallback(false);
}

void Tray::on_watcher_vanished(GDBusConnection*, const char*, gpointer self_data) {
  static_cast<Tray*>(self_data)->watcher_ = false;
  static_cast<Tray*>(self_data)->show_fallback(true);
}

}  // namespace corvane::shell
