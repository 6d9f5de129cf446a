#!/usr/bin/python3
# A stand-in for the desktop's notification service on a private session bus: it owns
# org.freedesktop.Notifications and records every Notify call as one JSON line. Like
# GNOME Shell, it also owns org.gtk.Notifications (and answers nothing there), so that
# notifications sent to that service instead are missed.
#
#   notifications.py RECORD
#
# Writes "ready" to RECORD.ready once it owns both names. For the test, the method
# io.github.quorvel.test.NotificationsStandIn.Invoke(id, action) on the same object
# emits ActionInvoked(id, action) from the service, as a click on the notification
# would.
import json
import sys

from gi.repository import Gio, GLib

INTERFACES = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="io.github.quorvel.test.NotificationsStandIn">
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"

NAMES = ["org.freedesktop.Notifications", "org.gtk.Notifications"]

record = sys.argv[1]
last_id = 0
owned = set()


def on_call(connection, sender, path, interface, method, params, invocation):
    global last_id
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "quorvel", "1", "1.2")))
    elif method == "Notify":
        app_name, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        last_id = replaces or last_id + 1
        with open(record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"id": last_id, "app_name": app_name, "summary": summary,
                                  "body": body, "actions": actions,
                                  "desktop_entry": hints.get("desktop-entry", "")},
                                 ensure_ascii=False) + "\n")
        invocation.return_value(GLib.Variant("(u)", (last_id,)))
    elif method == "CloseNotification":
        invocation.return_value(None)
    elif method == "Invoke":
        connection.emit_signal(None, PATH, "org.freedesktop.Notifications", "ActionInvoked",
                               GLib.Variant("(us)", params.unpack()))
        invocation.return_value(None)


def on_bus(connection, name):
    if name == NAMES[0]:
        for interface in Gio.DBusNodeInfo.new_for_xml(INTERFACES).interfaces:
            connection.register_object(PATH, interface, on_call, None, None)


def on_name(connection, name):
    owned.add(name)
    if owned == set(NAMES):
        with open(record + ".ready", "w") as out:
            out.write("ready\n")


def on_lost(connection, name):
    sys.exit(name + " could not be owned")


for name in NAMES:
    Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     on_bus, on_name, on_lost)
GLib.MainLoop().run()
