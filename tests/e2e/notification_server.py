"""A stand-in desktop notification server: owns org.freedesktop.Notifications on the session
bus and prints "NOTIFY <json>" for every notification (id, app, replaces, icon, summary, body,
actions, hints, timeout) and "CLOSED <id>" when the sender closes one. Reads commands on stdin: "action <id> <key>" emits ActionInvoked, "close <id>"
emits NotificationClosed."""
import json
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        notification_id = int(replaces) or self.next_id
        if not replaces:
            self.next_id += 1
        print("NOTIFY", json.dumps({
            "id": notification_id, "app": str(app), "replaces": int(replaces), "icon": str(icon),
            "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
            "hints": {str(k): (bool(v) if isinstance(v, dbus.Boolean) else int(v)
                               if isinstance(v, (dbus.Byte, dbus.Int32, dbus.UInt32)) else str(v))
                      for k, v in hints.items()},
            "timeout": int(timeout)}), flush=True)
        return dbus.UInt32(notification_id)

    @dbus.service.method(IFACE, in_signature="u")
    def CloseNotification(self, notification_id):
        print("CLOSED", int(notification_id), flush=True)
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.method(IFACE, out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(IFACE, out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "corvane-tests", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, notification_id, key):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus)  # noqa: F841 (kept alive)
    server = Server(bus)

    def command(line):
        words = line.split()
        if len(words) == 3 and words[0] == "action":
            server.ActionInvoked(dbus.UInt32(int(words[1])), words[2])
        elif len(words) == 2 and words[0] == "close":
            server.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
        print("DONE", line, flush=True)
        return False

    def read_stdin():
        for line in sys.stdin:
            GLib.idle_add(command, line.strip())

    threading.Thread(target=read_stdin, daemon=True).start()
    print("READY", bus.get_unique_name(), flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
