"""Prints plasmashell's windows as its accessibility tree (AT-SPI) describes them, as JSON: a list
per top-level window of {role, name, x, width, children}, x within the window. Run in the session's
environment (its bus); plasma.PlasmaShell reads it.

Qt on Wayland knows no window's place on screen, and its vertical extents of Plasma's items are
not to be trusted there, so only the horizontal ones are given; the caller places them with the
window's frame from KWin."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def nodes(accessible, out, depth=0):
    if depth > 40:
        return
    try:
        role, name = accessible.get_role_name(), accessible.get_name() or ""
        if role == "text" and not name:
            # A text field (a notification's body) is named by what it holds.
            text = accessible.get_text_iface()
            name = Atspi.Text.get_text(text, 0, -1).strip() if text else ""
        extents = accessible.get_extents(Atspi.CoordType.WINDOW)
        out.append({"role": role, "name": name, "x": extents.x, "width": extents.width,
                    "children": accessible.get_child_count()})
        for i in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(i)
            if child is not None:
                nodes(child, out, depth + 1)
    except gi.repository.GLib.Error:
        pass


def main():
    desktop = Atspi.get_desktop(0)
    windows = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != "plasmashell":
            continue
        app.clear_cache()
        for j in range(app.get_child_count()):
            window = []
            child = app.get_child_at_index(j)
            if child is not None:
                nodes(child, window)
            windows.append(window)
    json.dump(windows, sys.stdout)


if __name__ == "__main__":
    main()
