#include "shell/run.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/core.h"
#include "config/build_settings.h"
#include "shell/environment_defaults.h"
#include "shell/gtk_app_handle.h"
#include "shell/notifier.h"
#include "shell/page_host.h"
#include "shell/tray.h"
#ifdef CORVANE_TEST_HOOKS
#include "shell/test_hooks.h"
#endif

namespace corvane::shell {

namespace {

constexpr int kWindowWidth = 380;
constexpr int kWindowHeight = 560;
constexpr const char* kTrayIconResource = "/dev/corvane/icons/tray-icon.png";
constexpr const char* kWindowIconResources[] = {
    "/dev/corvane/icons/tray-icon.png", "/dev/corvane/icons/icon-48.png",
    "/dev/corvane/icons/icon-64.png", "/dev/corvane/icons/icon-128.png",
    "/dev/corvane/icons/icon-256.png"};

int fatal(const std::string& description) {
  (void)std::fprintf(stderr, "error while running Corvane: %s\n", description.c_str());
  return 1;
}

// Everything the primary instance owns, on the GTK thread.
struct Shell {
  GtkApplication* app = nullptr;
  GDBusConnection* bus = nullptr;  // the application's, kept for tear-down
  GtkAppHandle handle;
  std::unique_ptr<app::Core> core;
  GtkWidget* window = nullptr;
  std::unique_ptr<PageHost> page;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Notifier> notifier;
  guint test_hooks_id = 0;
  int exit_status = 0;

  void show_window() {
    if (window == nullptr) return;
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void toggle_window() {
    if (window == nullptr) return;
    if (gtk_widget_get_visible(window)) {
      gtk_widget_hide(window);
    } else {
      show_window();
    }
  }

  // With GTK the request to end the loop is always delivered, so there is no failure to log.
  void quit() { g_application_quit(G_APPLICATION(app)); }

  void create_window() {
    window = gtk_application_window_new(app);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), "Corvane");
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("#main { background-color: ") + kPageBackground + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
    GList* icons = nullptr;
    for (const char* resource : kWindowIconResources) {
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(resource, nullptr)) {
        icons = g_list_append(icons, icon);
      }
    }
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
    // A close request hides the window; the program keeps running until "Quit". Without any
    // tray to show the icon, a hidden window could never come back: closing it then quits.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) {
                       auto* shell = static_cast<Shell*>(data);
                       if (shell->tray && !shell->tray->shown_by_host()) {
                         shell->quit();
                       } else {
                         gtk_widget_hide(widget);
                       }
                       return TRUE;
                     }),
                     this);

    page = std::make_unique<PageHost>([this](const std::string& command, const Json& args,
                                             std::function<void(Result<std::string>)> reply) {
      core->call(command, args, std::move(reply));
    });
    gtk_container_add(GTK_CONTAINER(window), page->widget());
    gtk_widget_show_all(window);
  }

  // The start-up hook: completes the tray, then lets the core start its connection.
  Status start_up() {
    if (GDBusConnection* connection = g_application_get_dbus_connection(G_APPLICATION(app))) {
      bus = G_DBUS_CONNECTION(g_object_ref(connection));
    }
    auto status = tray->setup(bus, Tray::Handlers{[this] { toggle_window(); },
                                                  [this] { show_window(); }, [this] { quit(); }});
    if (!status) return status;
    // A notification's "Turn off" reaches only the connection it was shown for.
    notifier =
        std::make_unique<Notifier>(bus, [this](const std::string& tool, std::uint64_t generation) {
          core->end_session_tool(tool, generation);
        });
    handle.attach(page.get(), tray.get(), notifier.get());
#ifdef CORVANE_TEST_HOOKS
    if (bus != nullptr) test_hooks_id = register_test_hooks(bus, *page, handle);
#endif
    core->start();
    return Ok{};
  }

  // The first activation completes the start; a later one (another start of the program)
  // brings the window forward.
  void activate() {
    if (tray) {
      show_window();
      return;
    }
    GdkPixbuf* tray_icon = gdk_pixbuf_new_from_resource(kTrayIconResource, nullptr);
    tray = std::make_unique<Tray>(tray_icon);
    if (tray_icon != nullptr) g_object_unref(tray_icon);
    // Nothing is connected yet, and an unregistered computer never connects: the tray shows
    // the disconnected look until the connection loop reports a session.
    tray->set_icon_name("corvane-disconnected");
    auto status = start_up();
    if (!status) {
      (void)std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
      exit_status = 1;
      quit();
    }
  }

  // After the loop: no core thread may wait for the GTK thread any more.
  void tear_down() {
    handle.close();
    if (page) page->close();
    notifier.reset();
    core.reset();
    // Queued hand-offs only free their closures now.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (test_hooks_id != 0) g_dbus_connection_unregister_object(bus, test_hooks_id);
    tray.reset();
    if (bus != nullptr) g_object_unref(bus);
    bus = nullptr;
    if (window != nullptr) gtk_widget_destroy(window);
    window = nullptr;
    page.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

// The page never draws with OpenGL (hardware acceleration is NEVER), yet GDK probes GLX when
// it opens an X11 display, and WebKit's UI side imports the page's DMA-BUF buffers and draws
// them with GL. Each is Mesa's driver at work in the UI process, and time at start. With these
// GDK leaves GL alone and the web process hands the page over in shared-memory bitmaps.
std::unique_ptr<EnvironmentDefaults> software_only_environment() {
  return std::make_unique<EnvironmentDefaults>(std::vector<EnvironmentDefaults::Entry>{
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
  });
}

bool running_on_wayland() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

}  // namespace

int run() {
  // Either variable makes the web process listen for remote inspectors on TCP.
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  // The page keeps nothing on disk; Mesa's shader cache would be the only file WebKit's
  // software rendering leaves behind.
  g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
  g_set_prgname("corvane");
  g_set_application_name(config::kProductName);
  auto render_environment = software_only_environment();

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (name == nullptr) name = g_getenv("DISPLAY");
    return fatal(name != nullptr && *name != '\0' ? std::string("cannot open display ") + name
                                                  : std::string("cannot open display"));
  }

  GtkApplication* app = gtk_application_new(config::kAppId, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    const std::string message = error->message;
    g_error_free(error);
    g_object_unref(app);
    return fatal("cannot register the application: " + message);
  }
  char prgname[] = "corvane";
  char* argv[] = {prgname, nullptr};

  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // Another instance runs: this run only asks it to show its window.
    const int status = g_application_run(G_APPLICATION(app), 1, argv);
    g_object_unref(app);
    return status;
  }

  auto shell = std::make_unique<Shell>();
  shell->app = app;
  // The view first: its web process starts now and loads the page while the rest of the start
  // goes on, so that the page listens before the connection's first status, which is never
  // replayed. Commands run by the page wait for the main loop, by which time the core exists.
  shell->create_window();
  // WebKit has read its settings and started its processes; nothing the tools start may
  // inherit them, and no thread of the core reads the environment yet.
  render_environment.reset();
  shell->core = std::make_unique<app::Core>(shell->handle, app::CoreOptions{running_on_wayland()});
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<Shell*>(data)->activate();
                   }),
                   shell.get());
  const int loop_status = g_application_run(G_APPLICATION(app), 1, argv);
  const int status = shell->exit_status != 0 ? shell->exit_status : loop_status;
  shell->tear_down();
  shell.reset();
  g_object_unref(app);
  return status;
}

}  // namespace corvane::shell
