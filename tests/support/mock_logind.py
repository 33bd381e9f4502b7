#!/usr/bin/python3
"""A stand-in for logind on a private bus: seat0 and a few sessions, with the properties the
guard reads. The file named third holds seat0's active session ID (empty or missing: none); it is
read again every 50 ms. Prints "ready" once it owns the name, and "active ID" after each switch."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PROPERTIES = "org.freedesktop.DBus.Properties"


class Properties(dbus.service.Object):
    def __init__(self, bus, path, interface, values):
        super().__init__(bus, path)
        self.interface = interface
        self.values = values

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != self.interface or name not in self.values:
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return self.values[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.values if interface == self.interface else {}


def session(bus, sid, user, kind, klass, display):
    path = "/org/freedesktop/login1/session/" + sid
    Properties(bus, path, "org.freedesktop.login1.Session", {
        "Id": dbus.String(sid), "Name": dbus.String(user), "Type": dbus.String(kind),
        "Class": dbus.String(klass), "Display": dbus.String(display), "Leader": dbus.UInt32(0),
        "Active": dbus.Boolean(True), "Remote": dbus.Boolean(False)})
    return path


def main():
    address, user, control = sys.argv[1], sys.argv[2], sys.argv[3]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    paths = {
        "c1": session(bus, "c1", user, "x11", "user", ":1999"),
        "c2": session(bus, "c2", user, "wayland", "user", ""),
        "g1": session(bus, "g1", "lightdm", "x11", "greeter", ":0"),
    }
    seat = Properties(bus, "/org/freedesktop/login1/seat/seat0", "org.freedesktop.login1.Seat", {})

    def activate(sid):
        path = paths.get(sid, "/")
        seat.values["ActiveSession"] = dbus.Struct((dbus.String(sid if sid in paths else ""), dbus.ObjectPath(path)),
                                                   signature="so")

    activate("")
    name = dbus.service.BusName("org.freedesktop.login1", bus)

    current = [None]

    def follow():
        try:
            with open(control) as f:
                wanted = f.read().strip()
        except OSError:
            wanted = ""
        if wanted != current[0]:
            current[0] = wanted
            activate(wanted)
            print("active", wanted or "none", flush=True)
        return True

    loop = GLib.MainLoop()
    GLib.timeout_add(50, follow)
    print("ready", name.get_name(), flush=True)
    loop.run()


main()
