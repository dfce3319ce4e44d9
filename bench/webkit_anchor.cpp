// The footprint anchor: a bare GTK window of the agent's size with a WebKitGTK view on a static
// page, under the agent's two rendering settings (no GL in GDK, no DMA-BUF renderer) and with
// hardware acceleration off, as the agent's view. Once the page has loaded it hides the window,
// as closing the agent's window does, and prints "hidden". What the agent adds over this is
// what it costs beyond the toolkit and the engine.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  (void)view;
  gtk_widget_hide(GTK_WIDGET(window));
  std::puts("hidden");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 380, 560);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><title>anchor</title><p>A static page.</p>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
