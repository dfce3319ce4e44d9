#!/usr/bin/python3
"""A stand-in for the desktop's screenshot portal on a private bus.

usage: screen_portal_standin.py ADDRESS MODE FILE
MODE: success (Response 0 with the file's URI), cancel (1), error (2), other-handle (Response 0 on
a request path of the portal's own choosing instead of the one the caller predicted),
unknown-interface (the call is refused as a portal without a screenshot backend refuses it),
no-screenshot (the portal offers another interface only, as a portal without a screenshot backend
does). The screenshot interface says it is version 2.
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


class Properties(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == "org.freedesktop.portal.Screenshot" and name == "version":
            return dbus.UInt32(2)
        raise dbus.exceptions.DBusException("no such property",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")


class OtherPortal(Properties):
    @dbus.service.method("org.freedesktop.portal.ScreenCast", in_signature="a{sv}",
                         out_signature="o")
    def CreateSession(self, options):
        raise dbus.exceptions.DBusException("not here", name="org.freedesktop.DBus.Error.Failed")


class Portal(Properties):
    @dbus.service.method("org.freedesktop.portal.Screenshot", in_signature="sa{sv}",
                         out_signature="o", sender_keyword="sender")
    def Screenshot(self, parent, options, sender=None):
        if mode == "unknown-interface":
            raise dbus.exceptions.DBusException(
                "No such interface \u201corg.freedesktop.portal.Screenshot\u201d",
                name="org.freedesktop.DBus.Error.UnknownInterface")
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
(OtherPortal if mode == "no-screenshot" else Portal)(bus, "/org/freedesktop/portal/desktop")
loop.run()
