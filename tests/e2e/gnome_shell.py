"""A real GNOME Shell (Debian 12's 43) for the end-to-end tests: headless on Wayland with a
virtual monitor, on the session's private bus, read and driven through its own interfaces.

The shell runs in unsafe mode so that this test can use org.gnome.Shell.Eval on its own private
shell: to enable the AppIndicator extension, open the indicator's menu and choose an entry as a
click would, read the focused window and click a notification. org.gnome.Shell.Screenshot writes
the PNGs.

What it needs besides the session bus: a second private bus as its system bus (it asks UPower,
logind and others there, and must not reach the machine's), and, where the machine runs systemd
(/run/systemd/seats exists), its own mount namespace with an empty /run/systemd, so that it
uses its stand-in login manager instead of asking logind for a seat it does not have.
"""

import ctypes
import json
import os
import subprocess

import dbus

from harness import ARTIFACTS, screenshot_drawn, start_portal, start_private_bus, wait_until

APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
# GNOME 43's shell draws itself dark; its only light style is the Classic session's, from the
# gnome-shell-extensions package.
LIGHT_STYLESHEET = "/usr/share/gnome-shell/theme/gnome-classic.css"

_CLONE_NEWNS = 0x00020000
_CLONE_NEWUSER = 0x10000000
_MS_REC = 0x4000
_MS_PRIVATE = 1 << 18


def _hide_systemd():
    """Runs in the shell's process before it starts: a mount namespace of its own (and, for a
    user other than root, a user namespace that allows it) with an empty /run/systemd."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    flags = _CLONE_NEWNS | (_CLONE_NEWUSER if uid != 0 else 0)
    if libc.unshare(flags) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    if uid != 0:
        # The same ids inside: the bus checks the caller's id as the kernel reports it.
        with open("/proc/self/setgroups", "w") as f:
            f.write("deny")
        with open("/proc/self/uid_map", "w") as f:
            f.write(f"{uid} {uid} 1")
        with open("/proc/self/gid_map", "w") as f:
            f.write(f"{gid} {gid} 1")
    # Nothing mounted here may reach the machine's own mount table.
    if libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), "mount --make-rprivate /")
    if libc.mount(b"tmpfs", b"/run/systemd", b"tmpfs", 0, b"mode=0755") != 0:
        raise OSError(ctypes.get_errno(), "mount tmpfs /run/systemd")


class GnomeShell:
    """GNOME Shell on Wayland for `session` (a harness.Session started with x_server=False).
    Sets the session's WAYLAND_DISPLAY; the session ends it with everything else it started."""

    def __init__(self, session, extension=True, size="1280x800"):
        self.session = session
        self.display_name = "quaylight-wayland-0"
        env = dict(session.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = start_private_bus(session, env)
        self.log_path = os.path.join(session.root, "gnome-shell.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", size,
                 f"--wayland-display={self.display_name}", "--unsafe-mode"],
                env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                preexec_fn=_hide_systemd if os.path.exists("/run/systemd/seats") else None)
        session.procs.append(self.proc)
        self.bus = session.bus
        wait_until(self._started, timeout=90, interval=0.2, what="GNOME Shell to start")
        session.env["WAYLAND_DISPLAY"] = self.display_name
        # Services the bus starts (the desktop portal and its GNOME backend, which tell programs
        # the desktop's colour preference) find the display and the desktop as in a session.
        self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").UpdateActivationEnvironment(
            {"WAYLAND_DISPLAY": self.display_name, "XDG_CURRENT_DESKTOP": "GNOME", "XDG_SESSION_TYPE": "wayland"},
            dbus_interface="org.freedesktop.DBus")
        # It starts in the overview; the tests look at the desktop.
        self.eval("(Main.overview.hide(), true)")
        if extension:
            self.enable_extension()

    def _started(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"gnome-shell ended with {self.proc.returncode}: {self.log()[-3000:]}")
        try:
            return self.eval("!Main.layoutManager._startingUp")
        except (dbus.DBusException, AssertionError):
            return False

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def eval(self, script):
        """The value of a JavaScript expression in the shell (the shell sends it as JSON)."""
        shell = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell")
        ok, result = shell.Eval(script, dbus_interface="org.gnome.Shell", timeout=30)
        if not ok:
            raise AssertionError(f"the shell could not run {script!r}: {result}")
        return json.loads(result) if result else None

    def enable_extension(self):
        # The enabled-extensions key set beforehand does not reach a shell started this way.
        self.eval(f"Main.extensionManager.enableExtension('{APPINDICATOR}')")
        wait_until(lambda: self.eval(f"Main.extensionManager.lookup('{APPINDICATOR}').state") == 1,
                   what="the AppIndicator extension to be enabled")

    def screenshot(self, name):
        """The whole screen as a PNG under the artifacts folder."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        screenshot = self.bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot")
        ok, written = screenshot.Screenshot(False, False, path, dbus_interface="org.gnome.Shell.Screenshot",
                                            timeout=30)
        assert ok and os.path.getsize(written) > 0, f"no screenshot written to {path}"
        return written

    def screenshot_drawn(self, name, title, dark=None, lower_half=False, timeout=60):
        """harness.screenshot_drawn with this shell's screenshots and windows."""
        return screenshot_drawn(self, name, title, dark, lower_half, timeout)

    def use_style(self, light):
        """The shell's light style (Classic) or its own dark one, and the desktop's colour
        preference to match, as the user would set both."""
        stylesheet = f"'{LIGHT_STYLESHEET}'" if light else "null"
        self.eval("(() => { const Gio = imports.gi.Gio; "
                  f"Main.setThemeStylesheet({stylesheet}); Main.loadTheme(); "
                  "new Gio.Settings({schema_id: 'org.gnome.desktop.interface'})"
                  f".set_string('color-scheme', '{'default' if light else 'prefer-dark'}'); "
                  "return true; })()")

    def start_portal(self):
        """Starts the desktop portal, as a GNOME session has it running before any program."""
        start_portal(self.bus)

    def dismiss_notifications(self):
        """Closes every notification the shell shows (a root session gets one of its own)."""
        self.eval("Main.messageTray.getSources().forEach(s => s.destroy()) || true")

    # --- the program's indicator -------------------------------------------------------------

    # An input event's time as the shell's own events carry it (milliseconds of the monotonic
    # clock); outside an event the shell's "current time" is 0, which asks for no token.
    _NOW = "(Math.floor(imports.gi.GLib.get_monotonic_time() / 1000) % 4294967296)"

    _INDICATOR = ("Object.entries(Main.panel.statusArea).filter(([key]) => "
                  "key.startsWith('appindicator-') && key.endsWith('/main_tray')).map(([, a]) => a)[0]")

    def indicator(self):
        """The program's icon in the top bar, or None: its icon file or name, the icon size, the
        size the panel's own status icons have, and whether it is shown."""
        return self.eval(f"""(() => {{
            const St = imports.gi.St;
            const indicator = {self._INDICATOR};
            if (!indicator) return null;
            const icon = indicator._icon;
            let panelSize = null;
            const walk = actor => {{
                if (panelSize === null && actor instanceof St.Icon && actor.mapped
                    && actor.has_style_class_name('system-status-icon'))
                    panelSize = Math.round(actor.get_theme_node().get_length('icon-size'));
                actor.get_children().forEach(walk);
            }};
            walk(Main.panel.statusArea.quickSettings);
            const gicon = icon.gicon && icon.gicon.get_icon ? icon.gicon.get_icon() : icon.gicon;
            return {{icon: gicon ? gicon.to_string() : null, size: icon.icon_size, width: icon.width,
                     panelSize, shown: indicator.mapped}};
        }})()""")

    def menu_labels(self):
        return self.eval(f"""(() => {{
            const indicator = {self._INDICATOR};
            indicator.menu.open();
            const labels = indicator.menu._getMenuItems().map(i => i.label ? i.label.text : '---');
            indicator.menu.close();
            return labels;
        }})()""")

    def _entry(self, path):
        """JavaScript that opens the menu and yields the entry at `path`, or null."""
        return f"""(() => {{
            const indicator = {self._INDICATOR};
            indicator.menu.open();
            let menu = indicator.menu;
            let item = null;
            for (const label of {json.dumps(list(path))}) {{
                item = menu._getMenuItems().find(i => i.label && i.label.text === label);
                if (!item) return null;
                if (item.menu) {{
                    item.menu.open();
                    menu = item.menu;
                }}
            }}
            return item;
        }})()"""

    def menu_icon(self, *path):
        """The icon name the top bar's menu shows before the entry at `path` (None: no icon)."""
        return self.eval(f"""(item => {{
            const name = item && item._icon ? item._icon.icon_name : null;
            Object.entries(Main.panel.statusArea).find(([key]) => key.endsWith('/main_tray'))[1].menu.close();
            return name;
        }})({self._entry(path)})""")

    def choose(self, *path):
        """Opens the indicator's menu and chooses the entry at `path` (submenu labels, then the
        entry's), as a click does: with the click's time, so the extension hands the program
        an activation token first."""
        script = f"""(item => {{
            if (!item) return false;
            const Clutter = imports.gi.Clutter;
            const click = Clutter.Event.new(Clutter.EventType.BUTTON_RELEASE);
            click.set_time({self._NOW});
            item.activate(click);
            return true;
        }})({self._entry(path)})"""
        # The extension reads the menu's entries over D-Bus after the menu changed.
        wait_until(lambda: self.eval(script), what=f"the entry {path!r} in the indicator's menu "
                   f"(it reads {self.menu_labels()})")

    # --- windows and notifications -----------------------------------------------------------

    _WINDOW = ("(w => w ? {title: w.title, wm_class: w.wm_class, sequence: w.get_stable_sequence(), "
               "app: imports.gi.Shell.WindowTracker.get_default().get_window_app(w)?.get_name() ?? null, "
               "parent: w.get_transient_for()?.title ?? null, demands_attention: w.demands_attention, "
               "frame: (r => [r.x, r.y, r.width, r.height])(w.get_frame_rect())} : null)")

    def focus_window(self):
        """The window that has the focus (title, wm_class, app name, parent, frame), or None."""
        return self.eval(f"{self._WINDOW}(global.display.focus_window)")

    def windows(self):
        return self.eval(f"global.get_window_actors().map(a => {self._WINDOW}(a.meta_window))")

    def window(self, title):
        return next((w for w in self.windows() if w["title"] == title), None)

    def top_bar_app(self):
        """The name the top bar shows for the focused application."""
        return self.eval("Main.panel.statusArea.appMenu._label.text")

    def notifications(self):
        """(source title, notification title, body) of every notification the shell holds."""
        return [tuple(n) for n in self.eval(
            "Main.messageTray.getSources().flatMap(s => s.notifications.map("
            "n => [s.title, n.title, n.bannerBodyText]))")]

    def click_notification(self, title):
        """Clicks the notification with this title, as the user would."""
        clicked = self.eval(f"""(() => {{
            for (const source of Main.messageTray.getSources())
                for (const n of source.notifications)
                    if (n.title === {json.dumps(title)}) {{ n.activate(); return true; }}
            return false;
        }})()""")
        assert clicked, f"no notification {title!r} in {self.notifications()}"

    def launch_token(self):
        """An activation token as the shell hands one to a program it starts from its desktop
        entry (XDG_ACTIVATION_TOKEN), for a click at the current time."""
        return self.eval("""(() => {
            const Gio = imports.gi.Gio;
            const context = global.create_app_launch_context(""" + self._NOW + """, -1);
            return context.get_startup_notify_id(Gio.DesktopAppInfo.new('com.quaylight.app.desktop'), []);
        })()""")
