#!/usr/bin/python3
# A file manager on the session bus that only records what it was asked to show: one line per call,
# "<method> <uri> …", appended to the file given as the first argument. Prints "ready" once it owns the name.
import sys

import gi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name='org.freedesktop.FileManager1'>
<method name='ShowItems'><arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/></method>
<method name='ShowFolders'><arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/></method>
</interface></node>"""
LOG = sys.argv[1]
NODE = Gio.DBusNodeInfo.new_for_xml(XML)


def on_call(_conn, _sender, _path, _iface, method, params, invocation):
    uris = params.unpack()[0]
    with open(LOG, 'a', encoding='utf-8') as f:
        f.write(method + ' ' + ' '.join(uris) + '\n')
    invocation.return_value(None)


def on_bus(conn, _name):
    conn.register_object('/org/freedesktop/FileManager1', NODE.interfaces[0], on_call, None, None)


def on_name(_conn, _name):
    print('ready', flush=True)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.FileManager1', Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *_: loop.quit())
GLib.io_add_watch(sys.stdin, GLib.IO_HUP, lambda *_: loop.quit())
loop.run()
