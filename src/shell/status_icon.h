#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

namespace corvane::shell {

// The XEmbed tray icon, used only while no StatusNotifierWatcher is on the session bus; it is
// shown when created. GTK thread only.
class StatusIconFallback {
 public:
  StatusIconFallback(GdkPixbuf* icon, std::function<void()> on_left_click,
                     std::function<void(std::string_view)> on_menu_item);
  ~StatusIconFallback();
  StatusIconFallback(const StatusIconFallback&) = delete;
  StatusIconFallback& operator=(const StatusIconFallback&) = delete;

  void set_visible(bool visible);
  void set_icon(GdkPixbuf* icon);
  // True while an XEmbed tray holds the icon.
  bool embedded() const;
  // An empty text removes the tooltip.
  void set_tooltip(const std::string& text);

 private:
  static gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static gboolean on_click_settled(gpointer self);
  void cancel_pending_click();
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer self);

  std::function<void()> on_left_click_;
  std::function<void(std::string_view)> on_menu_item_;
  GObject* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool in_multi_click_ = false;
  guint pending_click_ = 0;  // timeout that reports a single click unless a double one follows
};

}  // namespace corvane::shell
