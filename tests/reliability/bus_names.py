#!/usr/bin/python3
# A stand-in for desktop services on a test session bus: owns the names given after the
# record file, and, as the notification service, appends each notification's summary to
# the record file. Prints "ready" once the names are held.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
record = sys.argv[1]


class Notifications(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        with open(record, "a") as f:
            f.write(summary + "\n")
        return 7


names = [dbus.service.BusName(n, bus, do_not_queue=True) for n in sys.argv[2:]]
Notifications(bus, "/org/freedesktop/Notifications")
print("ready", flush=True)
GLib.MainLoop().run()
