# A small GTK window in the top-left corner whose button drags the files named on the command line (as a file
# manager would: text/uri-list). Runs under Debian's /usr/bin/python3 with python3-gi and gir1.2-gtk-3.0; prints
# "ready" once shown and "end" after each drag ends. Closes when its standard input closes.
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

uris = [Gio.File.new_for_path(p).get_uri() for p in sys.argv[1:]]

window = Gtk.Window(title="vornale-drag-source")
window.set_default_size(120, 120)
window.move(0, 0)
button = Gtk.Button(label="drag")
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()
button.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
button.connect("drag-end", lambda *_a: print("end", flush=True))
window.add(button)
window.connect("destroy", Gtk.main_quit)


def wait_for_eof():
    sys.stdin.read()
    GLib.idle_add(Gtk.main_quit)


threading.Thread(target=wait_for_eof, daemon=True).start()
window.show_all()
GLib.idle_add(lambda: print("ready", flush=True) and False)
Gtk.main()
