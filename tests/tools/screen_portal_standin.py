#!/usr/bin/python3
"""A stand-in for the desktop's screenshot portal on a private bus.

usage: screen_portal_standin.py ADDRESS MODE FILE
MODE: success (Response 0 with the file's URI), cancel (1), error (2), other-handle (Response 0 on
a request path of the portal's own choosing instead of the one the caller predicted).
"""
import sys
import urllib.parse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, mode, path = sys.argv[1], sys.argv[2], sys.argv[3]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
loop = GLib.MainLoop()


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        pass


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.Screenshot", in_signature="sa{sv}",
                         out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent, options, sender=None):
        token = str(options.get("handle_token", "t"))
        if bool(options.get("interactive", True)) or parent != "":
            token = "wrong-options"
        who = sender[1:].replace(".", "_")
        if mode == "other-handle":
            handle = "/org/freedesktop/portal/desktop/request/%s/other%s" % (who, token)
            delay = 300
        else:
            handle = "/org/freedesktop/portal/desktop/request/%s/%s" % (who, token)
            delay = 20
        request = Request(bus, handle)
        code = {"success": 0, "other-handle": 0, "cancel": 1, "error": 2}[mode]
        results = {}
        if code == 0:
            results["uri"] = dbus.String("file://" + urllib.parse.quote(path))

        def answer():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            return False

        GLib.timeout_add(delay, answer)
        return dbus.ObjectPath(handle)


name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
Portal(bus, "/org/freedesktop/portal/desktop")
loop.run()
