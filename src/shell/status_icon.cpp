// GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon GTK offers; it serves
// desktops whose tray speaks no StatusNotifierItem.
#define GDK_DISABLE_DEPRECATION_WARNINGS

#include "shell/status_icon.h"

#include <utility>

namespace corvane::shell {

namespace {

struct MenuEntry {
  const char* label;
  const char* id;
};
constexpr MenuEntry kMenu[] = {{"Open Corvane", "show"}, {"Quit", "quit"}};

}  // namespace

StatusIconFallback::StatusIconFallback(GdkPixbuf* icon, std::function<void()> on_left_click,
                                       std::function<void(std::string_view)> on_menu_item)
    : on_left_click_(std::move(on_left_click)), on_menu_item_(std::move(on_menu_item)) {
  // Shown from the start and never renamed: hiding, showing or naming an icon rebuilds its X
  // window, which the tray then embeds again (and GDK reports a thaw it never froze). Its
  // WM_CLASS is the program's name already.
  GtkStatusIcon* status_icon = gtk_status_icon_new_from_pixbuf(icon);
  icon_ = G_OBJECT(status_icon);
  gtk_status_icon_set_title(status_icon, "Corvane");
  gtk_status_icon_set_has_tooltip(status_icon, FALSE);
  g_signal_connect(status_icon, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(status_icon, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(status_icon, "popup-menu", G_CALLBACK(on_popup_menu), this);

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const auto& entry : kMenu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label);
    g_object_set_data(G_OBJECT(item), "corvane-id", const_cast<char*>(entry.id));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self) {
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(activated), "corvane-id"));
                       static_cast<StatusIconFallback*>(self)->on_menu_item_(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
  }
}

StatusIconFallback::~StatusIconFallback() {
  cancel_pending_click();
  g_signal_handlers_disconnect_by_data(icon_, this);
  gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), FALSE);
  g_object_unref(icon_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void StatusIconFallback::set_visible(bool visible) {
  gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), visible ? TRUE : FALSE);
}

void StatusIconFallback::set_icon(GdkPixbuf* icon) {
  gtk_status_icon_set_from_pixbuf(GTK_STATUS_ICON(icon_), icon);
}

bool StatusIconFallback::embedded() const {
  return gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon_)) != FALSE;
}

void StatusIconFallback::set_tooltip(const std::string& text) {
  if (text.empty()) {
    gtk_status_icon_set_has_tooltip(GTK_STATUS_ICON(icon_), FALSE);
  } else {
    gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(icon_), text.c_str());
  }
}

gboolean StatusIconFallback::on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  // GTK reports a double click as press, release, press, 2BUTTON_PRESS, release: the release
  // that ends a multiple click must not toggle the window again.
  if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
    auto* icon = static_cast<StatusIconFallback*>(self);
    icon->in_multi_click_ = true;
    icon->cancel_pending_click();
  }
  return event->button == 1 ? TRUE : FALSE;
}

gboolean StatusIconFallback::on_button_release(GtkStatusIcon*, GdkEventButton* event,
                                               gpointer self_data) {
  auto* self = static_cast<StatusIconFallback*>(self_data);
  if (event->button != 1) return FALSE;
  if (self->in_multi_click_) {
    self->in_multi_click_ = false;
    return TRUE;
  }
  // A single click is only known once the double-click time has passed without a second one;
  // until then it may be the first half of a double click, which must not toggle the window.
  self->cancel_pending_click();
  gint double_click_ms = 400;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, nullptr);
  self->pending_click_ =
      g_timeout_add(static_cast<guint>(double_click_ms), on_click_settled, self_data);
  return TRUE;
}

gboolean StatusIconFallback::on_click_settled(gpointer self_data) {
  auto* self = static_cast<StatusIconFallback*>(self_data);
  self->pending_click_ = 0;
  self->on_left_click_();
  return G_SOURCE_REMOVE;
}

void StatusIconFallback::cancel_pending_click() {
  if (pending_click_ != 0) g_source_remove(pending_click_);
  pending_click_ = 0;
}

void StatusIconFallback::on_popup_menu(GtkStatusIcon* status_icon, guint button, guint time,
                                       gpointer self) {
  gtk_menu_popup(GTK_MENU(static_cast<StatusIconFallback*>(self)->menu_), nullptr, nullptr,
                 gtk_status_icon_position_menu, status_icon, button, time);
}

}  // namespace corvane::shell
