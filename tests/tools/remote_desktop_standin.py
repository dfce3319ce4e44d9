#!/usr/bin/python3
"""A stand-in for the desktop's RemoteDesktop and ScreenCast portals on a private bus.

usage: remote_desktop_standin.py ADDRESS MODE LOG
MODE: accept (every request granted; Start answers two monitor streams and a restore token),
      refuse (the user declines the dialog at Start), silent (Start is never answered),
      close-after-input (as accept, and the portal closes the session after its first input).
Every call is appended to LOG as one line, with the options that matter.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

address, mode, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(address)
loop = GLib.MainLoop()
DESKTOP = "/org/freedesktop/portal/desktop"
RD = "org.freedesktop.portal.RemoteDesktop"
SC = "org.freedesktop.portal.ScreenCast"
sessions = {}
starts = [0]
objects = []


def log(line):
    with open(log_path, "a") as f:
        f.write(line + "\n")


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method("org.freedesktop.portal.Request", in_signature="", out_signature="")
    def Close(self):
        log("Request.Close")


class Session(dbus.service.Object):
    def __init__(self, conn, path):
        super().__init__(conn, path)
        self.path = path

    @dbus.service.signal("org.freedesktop.portal.Session", signature="a{sv}")
    def Closed(self, details):
        pass

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        log("Session.Close")
        sessions.pop(self.path, None)


def request(sender, options, code, results, answer=True):
    who = sender[1:].replace(".", "_")
    handle = "%s/request/%s/%s" % (DESKTOP, who, str(options["handle_token"]))
    req = Request(bus, handle)
    objects.append(req)
    if answer:
        def respond():
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            return False
        GLib.timeout_add(10, respond)
    return dbus.ObjectPath(handle)


def known(session):
    if str(session) not in sessions:
        log("unknown session")
        return False
    return True


class Portal(dbus.service.Object):
    @dbus.service.method(RD, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        who = sender[1:].replace(".", "_")
        path = "%s/session/%s/%s" % (DESKTOP, who, str(options["session_handle_token"]))
        sessions[path] = Session(bus, path)
        log("CreateSession")
        return request(sender, options, 0, {"session_handle": dbus.String(path)})

    @dbus.service.method(RD, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender=None):
        known(session)
        log("SelectDevices types=%d persist_mode=%d restore_token=%s" % (
            options.get("types", -1), options.get("persist_mode", -1),
            str(options.get("restore_token", "-"))))
        return request(sender, options, 0, {})

    @dbus.service.method(SC, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        known(session)
        log("SelectSources types=%d multiple=%s" % (options.get("types", -1),
                                                    bool(options.get("multiple", False))))
        return request(sender, options, 0, {})

    @dbus.service.method(RD, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        known(session)
        log("Start parent=%s" % parent)
        starts[0] += 1
        if mode == "refuse":
            return request(sender, options, 1, {})
        if mode == "silent":
            return request(sender, options, 0, {}, answer=False)
        streams = dbus.Array([
            dbus.Struct((dbus.UInt32(44), dbus.Dictionary({
                "position": dbus.Struct((dbus.Int32(0), dbus.Int32(0)), signature=None),
                "size": dbus.Struct((dbus.Int32(960), dbus.Int32(540)), signature=None),
            }, signature="sv")), signature=None),
            dbus.Struct((dbus.UInt32(45), dbus.Dictionary({
                "position": dbus.Struct((dbus.Int32(960), dbus.Int32(0)), signature=None),
                "size": dbus.Struct((dbus.Int32(1280), dbus.Int32(1024)), signature=None),
            }, signature="sv")), signature=None),
        ], signature="(ua{sv})")
        return request(sender, options, 0, {
            "devices": dbus.UInt32(3),
            "streams": streams,
            "restore_token": dbus.String("token-%d" % starts[0]),
        })

    def input(self, session, line):
        if not known(session):
            raise dbus.exceptions.DBusException("no such session",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        log(line)
        if mode == "close-after-input":
            s = sessions.pop(str(session))
            # Sent before the method's reply, so the caller sees it first.
            s.Closed(dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(RD, in_signature="oa{sv}udd", out_signature="")
    def NotifyPointerMotionAbsolute(self, session, options, stream, x, y):
        self.input(session, "NotifyPointerMotionAbsolute stream=%d x=%g y=%g" % (stream, x, y))

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="")
    def NotifyPointerButton(self, session, options, button, state):
        self.input(session, "NotifyPointerButton button=%d state=%d" % (button, state))

    @dbus.service.method(RD, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        self.input(session, "NotifyKeyboardKeysym keysym=0x%x state=%d" % (keysym, state))


name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
Portal(bus, DESKTOP)
loop.run()
