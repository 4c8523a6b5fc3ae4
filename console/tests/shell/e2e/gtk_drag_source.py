# A small GTK window in the top-left corner whose button drags the files named on the command line (as a file
# manager would: text/uri-list). Runs under Debian's /usr/bin/python3 with python3-gi and gir1.2-gtk-3.0; prints
# "ready" once the window is on the screen, "action N" whenever the action the target under the pointer agreed to
# changes during a drag (0: none; GTK cancels a release made while it is 0) and "end" after each drag ends.
# Closes when its standard input closes.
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


def watch_action(_w, context):
    # GTK drops on release only if the target has already answered with an action it takes; the answer comes
    # back asynchronously, so it is read here for the driver to wait on.
    last = [None]

    def poll():
        action = int(context.get_selected_action())
        if action != last[0]:
            last[0] = action
            print("action", action, flush=True)
        return True

    poll()
    polls[context] = GLib.timeout_add(20, poll)


def end_drag(_w, context):
    GLib.source_remove(polls.pop(context))
    print("end", flush=True)


polls = {}
button.connect("drag-begin", watch_action)
button.connect("drag-end", end_drag)
window.add(button)
window.connect("destroy", Gtk.main_quit)


def wait_for_eof():
    sys.stdin.read()
    GLib.idle_add(Gtk.main_quit)


def on_map(*_a):
    # Mapped, not merely asked to show: a press sent before the map would reach the window beneath.
    print("ready", flush=True)
    return False


threading.Thread(target=wait_for_eof, daemon=True).start()
window.connect("map-event", on_map)
window.show_all()
Gtk.main()
