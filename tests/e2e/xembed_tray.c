// A minimal XEmbed system tray for the end-to-end tests: owns _NET_SYSTEM_TRAY_S<screen> and
// embeds every icon that asks to dock into a strip of sockets in the bottom right corner of the
// screen, where panels usually put the tray ("top" as the argument: the top right corner).
// Prints "READY" once it owns the selection and "DOCKED <window>" for each icon.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <stdio.h>

#define STRIP_WIDTH 120
#define STRIP_HEIGHT 24
#define REQUEST_DOCK 0

static GtkWidget* strip;
static Atom opcode;

static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  XEvent* x = native;
  if (x->type != ClientMessage || x->xclient.message_type != opcode ||
      x->xclient.data.l[1] != REQUEST_DOCK) {
    return GDK_FILTER_CONTINUE;
  }
  Window icon = (Window)x->xclient.data.l[2];
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, STRIP_HEIGHT, STRIP_HEIGHT);
  gtk_box_pack_start(GTK_BOX(strip), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  gtk_socket_add_id(GTK_SOCKET(socket), icon);
  printf("DOCKED 0x%lx\n", (unsigned long)icon);
  fflush(stdout);
  return GDK_FILTER_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_default_size(GTK_WINDOW(window), STRIP_WIDTH, STRIP_HEIGHT);
  strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(window), strip);
  GdkScreen* screen = gdk_screen_get_default();
  GdkRectangle area;
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  const int top = argc > 1 && g_strcmp0(argv[1], "top") == 0;
  gtk_window_move(GTK_WINDOW(window), area.x + area.width - STRIP_WIDTH,
                  top ? area.y : area.y + area.height - STRIP_HEIGHT);
  gtk_widget_show_all(window);

  GdkWindow* gdk_window = gtk_widget_get_window(window);
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  Window owner = GDK_WINDOW_XID(gdk_window);
  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", gdk_x11_screen_get_screen_number(screen));
  Atom selection = XInternAtom(display, name, False);
  opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  long horizontal = 0;
  XChangeProperty(display, owner, XInternAtom(display, "_NET_SYSTEM_TRAY_ORIENTATION", False),
                  XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&horizontal, 1);
  // Real trays name the visual icons should use; without it GTK may build its icon twice.
  long visual = (long)XVisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)));
  XChangeProperty(display, owner, XInternAtom(display, "_NET_SYSTEM_TRAY_VISUAL", False),
                  XA_VISUALID, 32, PropModeReplace, (unsigned char*)&visual, 1);
  gdk_window_add_filter(gdk_window, on_event, NULL);
  XSetSelectionOwner(display, selection, owner, CurrentTime);

  // Icons that started before the tray wait for this announcement.
  Window root = RootWindow(display, DefaultScreen(display));
  XClientMessageEvent manager = {0};
  manager.type = ClientMessage;
  manager.window = root;
  manager.message_type = XInternAtom(display, "MANAGER", False);
  manager.format = 32;
  manager.data.l[0] = CurrentTime;
  manager.data.l[1] = (long)selection;
  manager.data.l[2] = (long)owner;
  XSendEvent(display, root, False, StructureNotifyMask, (XEvent*)&manager);
  XFlush(display);
  printf("READY\n");
  fflush(stdout);
  gtk_main();
  return 0;
}
