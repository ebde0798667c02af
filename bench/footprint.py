"""Process-level footprint of the program against two bare reference programs.

Runs inside a private D-Bus session (bench/footprint.sh starts it with dbus-run-session, with
fresh HOME and XDG folders) and starts everything else itself: an Xvfb display, an unlocked
gnome-keyring holding a token, a StatusNotifierWatcher as a desktop's tray host has, and a
stored preferences file so that the tray menu lists servers and sites. Every figure is taken
in this one environment; the programs run one at a time, so no two of them share library pages
(PSS splits shared pages between the processes mapping them).

Figures (medians of five runs unless said otherwise), printed last, one per line:
  idle-pss      PSS of the tray process with no window, 3 s after its menu is on D-Bus
  startup       process start to GetLayout answering with the full menu (read once the tray
                item has registered with the watcher, as a tray host does)
  idle-wakeups  context switches of all threads between 10 s and 70 s after start (one run)
  windows-pss   both windows open: PSS of the process and all its descendants (web processes)
  window-open   click on a site entry to the Deploy Log confirmation painted on the screen;
                the bare program's figure is its own show-to-loaded time (load FINISHED)

"Painted" is read off the X screen: a helper process grabs the window area of the root window
every few milliseconds and counts the pixels of the confirmation's Deploy button colour
(#00e5ff, a solid block). The bare page carries a block of the same colour, and the same probe
also gives its show-to-painted time as a detail line. The probe runs in both cases, so its
CPU use weighs on both sides alike.

Then the same programs run on Wayland: GNOME Shell headless (tests/e2e/gnome_shell.py starts it,
without its tray extension: the watcher here stays the tray host) is the display, and the
idle-pss, startup, windows-pss and window-open figures are taken again (three runs each), each
printed beside its X11 figure with the ratio Wayland/X11. There, "painted" is read from the
shell's own screenshots of the new window's area, one about every 45 ms (the shell encodes
each as a PNG), so the Wayland window-open figures are that much coarser, ours and the bare
program's alike.

Last, KDE Plasma on Wayland takes GNOME Shell's place (tests/e2e/plasma.py starts KWin headless,
kded5 and plasmashell): its own watcher (kded5's) replaces the stand-in one, and plasmashell's
system tray shows the icons, as on a Plasma desktop. The idle-pss and startup figures are taken
there (three runs each, the program's registration read from kded5's watcher), each printed
with its ratio to the bare tray in that session and beside its X11 figure.
"""

import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import threading
import time

import dbus
import gi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
from gnome_shell import GnomeShell  # noqa: E402
from plasma import PlasmaShell  # noqa: E402

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

RUNS = 5
WAYLAND_RUNS = 3
IDLE_SETTLE_S = 3.0
WINDOWS_SETTLE_S = 2.0
WAKEUP_FROM_S = 10.0
WAKEUP_TO_S = 70.0
DEADLINE_S = 440
MENU_TIMEOUT_S = 20.0
PAINT_TIMEOUT_S = 30.0
TOKEN = "footprint-token"

# The site entry clicked for the Deploy Log; these are the mock service's own records.
SERVERS = [
    {"id": 101, "name": "Production US", "ip_address": "10.0.0.1", "is_ready": True},
    {"id": 202, "name": "Staging EU", "ip_address": "10.0.0.2", "is_ready": True},
]
SITES = [
    {"id": 1001, "server_id": 101, "name": "api.example.com", "deployment_status": None,
     "repository": "org/api", "repository_branch": "main"},
    {"id": 1002, "server_id": 101, "name": "app.example.com", "deployment_status": None,
     "repository": "org/app", "repository_branch": "main"},
    {"id": 2001, "server_id": 202, "name": "staging.example.com", "deployment_status": None,
     "repository": "org/app", "repository_branch": "develop"},
]
SITE_PATH = ("Servers", "Production US", "api.example.com")
SCREENSHOT_DIR = None

SCREENSHOT = r"""
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
w = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], "png", [], [])
"""


def screenshot(session, name):
    if SCREENSHOT_DIR:
        os.makedirs(SCREENSHOT_DIR, exist_ok=True)
        subprocess.run(["/usr/bin/python3", "-c", SCREENSHOT, os.path.join(SCREENSHOT_DIR, name + ".png")],
                       env=session.env, timeout=30, check=False)

# Grabs the top-left window area (no window manager: toplevels map at 0,0) until enough pixels
# of the probe colour show, then prints the CLOCK_MONOTONIC time of that grab.
PAINT_PROBE = r"""
import sys, time
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
width, height, needed, timeout = 720, 560, 1000, float(sys.argv[1])
colour = bytes((0x00, 0xe5, 0xff))
print("ready", flush=True)
deadline = time.monotonic() + timeout
count = 0
while time.monotonic() < deadline:
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, width, height)
    seen = time.monotonic()
    count = pixbuf.get_pixels().count(colour) if pixbuf else 0
    if count >= needed:
        print("painted", seen, flush=True)
        sys.exit(0)
    time.sleep(0.004)
print("timeout", count, flush=True)
sys.exit(1)
"""


class Deadline(Exception):
    pass


def on_alarm(signum, frame):
    raise Deadline(f"the benchmark ran past {DEADLINE_S} s")


def on_terminate(signum, frame):
    raise Deadline("terminated")


def wait_until(predicate, timeout, interval, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise RuntimeError(f"timed out waiting for {what}")


# ---------------------------------------------------------------------------------------------
# /proc readings
# ---------------------------------------------------------------------------------------------

def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        pass
    return 0


def descendants(pid):
    """pid and every process below it, found by walking the parent links in /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_pss_kib(pid):
    """Total PSS of the tree and its parts as (process name, KiB)."""
    parts = [(process_name(p), pss_kib(p)) for p in descendants(pid)]
    return sum(k for _, k in parts), parts


def thread_switches(pid):
    """Context switches (voluntary + nonvoluntary) per thread id."""
    counts = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for tid in tids:
        total = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            continue
        counts[int(tid)] = total
    return counts


def mib(kib):
    return kib / 1024.0


# ---------------------------------------------------------------------------------------------
# A tray host's watcher
# ---------------------------------------------------------------------------------------------

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Watcher:
    """org.kde.StatusNotifierWatcher as a desktop's tray host provides it, on its own thread.

    An indicator registers its item here once its bus connection is up, which is also the
    moment a real host starts talking to it. A call that reaches a program before its bus
    connection has finished setting up trips a GLib assertion in the program, whose menu then
    never appears; so the menu is read only from programs that have registered.
    """

    def __init__(self, address):
        self.registered = []
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.context = GLib.MainContext()
        self.loop = GLib.MainLoop(self.context)
        self.thread = threading.Thread(target=self._run, args=(address,), daemon=True)
        self.thread.start()
        if not self.ready.wait(20):
            raise RuntimeError("the tray watcher did not start")

    def _run(self, address):
        self.context.push_thread_default()
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.connection.register_object("/StatusNotifierWatcher", info, self._call, self._property, None)
        self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                  None, Gio.DBusCallFlags.NONE, -1, None)
        self.ready.set()
        self.loop.run()

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            with self.lock:
                self.registered.append(sender)
        invocation.return_value(None)

    def _property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def senders(self):
        with self.lock:
            return list(self.registered)

    def close(self):
        """Stops answering and gives up the watcher's name (for a desktop's own watcher)."""
        if self.thread.is_alive():
            self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: self.loop.quit() or False)
            self.thread.join(5)
            self.connection.close_sync(None)


# ---------------------------------------------------------------------------------------------
# The private desktop session
# ---------------------------------------------------------------------------------------------

class Session:
    def __init__(self):
        # bench/footprint.sh points HOME and the XDG folders at a fresh folder before the bus
        # starts, so that services the bus activates see them too.
        self.root = os.environ["FOOTPRINT_ROOT"]
        self.procs = []
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QUAYLIGHT_", "GDK_", "WEBKIT_", "GNOME_KEYRING", "FOOTPRINT_"))}
        for key in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(key, None)
        self.env.update({"NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})
        self.bus = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        self.watcher = Watcher(self.env["DBUS_SESSION_BUS_ADDRESS"])
        # The keyring comes up before the display exists, so it can never show a prompt.
        self._start_keyring()
        self._start_display()
        self._store_token()
        self._write_preferences()
        self.shell = None
        self.plasma = None

    def start_wayland(self):
        """GNOME Shell as a Wayland display beside the X one; returns the environment changes a
        program needs to use it (no X display)."""
        self.shell = GnomeShell(self, extension=False)
        return {"WAYLAND_DISPLAY": self.env.pop("WAYLAND_DISPLAY"), "DISPLAY": None}

    def start_plasma(self):
        """KDE Plasma on Wayland in GNOME Shell's place, with kded5's watcher and plasmashell's
        system tray instead of the stand-in watcher; returns the environment changes a program
        needs to use it."""
        if self.shell:
            stop(self.shell.proc)
            self.shell = None
        self.watcher.close()
        self.plasma = PlasmaShell(self)
        return {"WAYLAND_DISPLAY": self.env["WAYLAND_DISPLAY"], "DISPLAY": None}

    def tray_senders(self):
        """Bus names of the programs whose tray items have registered with the watcher."""
        if not self.plasma:
            return self.watcher.senders()
        try:
            items = self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher").Get(
                "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                dbus_interface="org.freedesktop.DBus.Properties")
        except dbus.DBusException:
            return []
        # Each is "<bus name><object path>".
        return [str(item).split("/", 1)[0] for item in items]

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=kw.pop("env", self.env), **kw)
        self.procs.append(p)
        return p

    def _start_keyring(self):
        p = self.spawn(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(b"footprint-password")
        p.stdin.close()

        def unlocked():
            # Asking the bus for the name before the daemon owns it would make the bus start
            # a second keyring of its own.
            if not self.bus.name_has_owner("org.freedesktop.secrets"):
                return False
            try:
                obj = self.bus.get_object("org.freedesktop.secrets",
                                          "/org/freedesktop/secrets/collection/login")
                return not obj.Get("org.freedesktop.Secret.Collection", "Locked",
                                   dbus_interface="org.freedesktop.DBus.Properties")
            except dbus.DBusException:
                return False

        wait_until(unlocked, 20, 0.05, "an unlocked login keyring")

    def _start_display(self):
        r, w = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], 20)
            chunk = os.read(r, 16) if ready else b""
            if not chunk:
                raise RuntimeError("Xvfb gave no display number")
            number += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def _store_token(self):
        subprocess.run(["secret-tool", "store", "--label=Quaylight API token", "service", "com.quaylight.app",
                        "account", "api-token"], input=TOKEN.encode(), env=self.env, check=True, timeout=20)

    def _write_preferences(self):
        folder = os.path.join(self.env["XDG_DATA_HOME"], "com.quaylight.app")
        os.makedirs(folder, exist_ok=True)
        prefs = {"selectAll": True, "selectedSiteIds": [], "cachedServers": SERVERS, "cachedSites": SITES}
        with open(os.path.join(folder, "preferences.json"), "w") as f:
            json.dump({"preferences": prefs}, f)

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        self.watcher.close()


def stop(proc, tree=()):
    """Ends a process this script started, then whatever of its recorded tree outlived it."""
    if proc.poll() is None:
        try:
            proc.terminate()
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for pid in tree:
        if pid == proc.pid:
            continue
        try:
            os.kill(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass


# ---------------------------------------------------------------------------------------------
# A tray program seen through com.canonical.dbusmenu
# ---------------------------------------------------------------------------------------------

class Tray:
    def __init__(self, session, args, env_extra=None, indicator_id=""):
        self.session = session
        self.bus = session.bus
        # The indicator turns characters that object paths cannot hold into underscores.
        self.path = f"/org/ayatana/NotificationItem/{indicator_id.replace('-', '_')}/Menu"
        env = {k: v for k, v in dict(session.env, **(env_extra or {})).items() if v is not None}
        self.started = time.monotonic()
        self.stderr_path = os.path.join(session.root, os.path.basename(args[0]) + ".err")
        with open(self.stderr_path, "wb") as err:
            self.proc = session.spawn(args, env=env, stdout=subprocess.DEVNULL, stderr=err)
        self.menu = None
        self.checked = set()
        self.tree = []

    def _menu_ready(self):
        if self.proc.poll() is not None:
            with open(self.stderr_path, "rb") as f:
                raise RuntimeError(f"{self.proc.args[0]} exited with {self.proc.returncode}: "
                                   f"{f.read().decode(errors='replace')[-2000:]}")
        if self.menu is None:
            bus_obj = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            for name in self.session.tray_senders():
                if name in self.checked:
                    continue
                self.checked.add(name)
                try:
                    pid = bus_obj.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")
                except dbus.DBusException:
                    continue
                if pid == self.proc.pid:
                    obj = self.bus.get_object(name, self.path, introspect=False)
                    self.menu = dbus.Interface(obj, "com.canonical.dbusmenu")
            if self.menu is None:
                return False
        try:
            _, root = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        except dbus.DBusException:
            return False
        # An indicator exports its (still empty) menu before the program fills it.
        return len(root[2]) >= 5

    def wait_menu(self):
        """Milliseconds from process start to the full menu answering GetLayout."""
        try:
            wait_until(self._menu_ready, MENU_TIMEOUT_S, 0.003, "the tray menu on D-Bus")
        except RuntimeError as e:
            with open(self.stderr_path, "rb") as f:
                err = f.read().decode(errors="replace")[-2000:]
            states = {t: thread_state(self.proc.pid, t) for t in
                      (os.listdir(f"/proc/{self.proc.pid}/task") if self.proc.poll() is None else [])}
            raise RuntimeError(f"{e}: {self.proc.args[0]} (menu found: {self.menu is not None}, "
                               f"threads {states}, stderr {err!r})") from None
        return (time.monotonic() - self.started) * 1000.0

    def entry_id(self, *path):
        _, root = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        node = root
        for label in path:
            for child in node[2]:
                text = str(child[1].get("label", "")).replace("__", "\x00").replace("_", "").replace("\x00", "_")
                if text == label:
                    node = child
                    break
            else:
                raise RuntimeError(f"no menu entry {label!r} under {path}")
        return int(node[0])

    def click(self, *path):
        entry = self.entry_id(*path)
        clicked = time.monotonic()
        self.menu.Event(entry, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
        return clicked

    def stop(self):
        self.tree = descendants(self.proc.pid)
        stop(self.proc, self.tree)


class PaintProbe:
    def __init__(self, session):
        self.proc = session.spawn(["/usr/bin/python3", "-c", PAINT_PROBE, str(PAINT_TIMEOUT_S)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"the paint probe did not start: {line!r}")

    def close(self):
        stop(self.proc)

    def painted_at(self):
        line = self.proc.stdout.readline().split()
        stop(self.proc)
        if not line or line[0] != "painted":
            raise RuntimeError(f"nothing was painted in {PAINT_TIMEOUT_S} s ({line})")
        return float(line[1])


class ShellPaintProbe:
    """The paint probe on Wayland: the shell's screenshots of the area of the first window that
    appears after the probe starts, until enough pixels of the probe colour show."""

    def __init__(self, session):
        self.shell = session.shell
        self.path = os.path.join(session.root, "probe.png")
        self.screenshot = session.bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot")
        self.after = self.shell.eval("Math.max(0, ...global.get_window_actors()"
                                     ".map(a => a.meta_window.get_stable_sequence()))")
        self.result = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _frame(self):
        return self.shell.eval(f"(w => w ? (r => [r.x, r.y, r.width, r.height])(w.get_frame_rect()) : null)("
                               f"global.get_window_actors().map(a => a.meta_window)"
                               f".find(w => w.get_stable_sequence() > {self.after}))")

    def _run(self):
        deadline = time.monotonic() + PAINT_TIMEOUT_S
        colour = bytes((0x00, 0xe5, 0xff))
        while time.monotonic() < deadline:
            frame = self._frame()
            if not frame or frame[2] <= 0:
                time.sleep(0.004)
                continue
            seen = time.monotonic()
            self.screenshot.ScreenshotArea(*frame, False, self.path, dbus_interface="org.gnome.Shell.Screenshot")
            if GdkPixbuf.Pixbuf.new_from_file(self.path).get_pixels().count(colour) >= 1000:
                self.result = seen
                return

    def close(self):
        self.thread.join(PAINT_TIMEOUT_S + 10)

    def painted_at(self):
        self.thread.join(PAINT_TIMEOUT_S + 10)
        if self.result is None:
            raise RuntimeError(f"nothing was painted in {PAINT_TIMEOUT_S} s (Wayland)")
        return self.result


def paint_probe(session, wayland):
    return ShellPaintProbe(session) if wayland else PaintProbe(session)


# ---------------------------------------------------------------------------------------------
# The runs
# ---------------------------------------------------------------------------------------------

def tray_run(session, args, indicator_id, env_extra=None, wakeups=False):
    """(startup ms, idle PSS KiB, details) for one tray-only run."""
    tray = Tray(session, args, env_extra, indicator_id)
    details = {}
    try:
        startup = tray.wait_menu()
        time.sleep(IDLE_SETTLE_S)
        idle_pss = sum(pss_kib(p) for p in descendants(tray.proc.pid))
        if wakeups:
            details.update(measure_wakeups(tray))
        return startup, idle_pss, details
    finally:
        tray.stop()


def measure_wakeups(tray):
    pid = tray.proc.pid
    time.sleep(max(0.0, tray.started + WAKEUP_FROM_S - time.monotonic()))
    first = thread_switches(pid)
    last = dict(first)
    born = {}
    # Sampling once a second catches threads that come and go inside the minute; the reads
    # themselves do not wake the process.
    while time.monotonic() < tray.started + WAKEUP_TO_S:
        time.sleep(min(1.0, max(0.0, tray.started + WAKEUP_TO_S - time.monotonic())))
        for tid, count in thread_switches(pid).items():
            if tid not in first:
                born[tid] = count
            else:
                last[tid] = count
    switches = sum(last[t] - first[t] for t in first) + sum(born.values())
    per_thread = {t: last[t] - first[t] for t in first if last[t] != first[t]}
    per_thread.update(born)
    return {"wakeups": switches,
            "wakeup_threads": {f"{t}:{thread_name(pid, t)}": n for t, n in per_thread.items()},
            "pss_late": sum(pss_kib(p) for p in descendants(pid))}


def thread_state(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/wchan") as f:
            wchan = f.read().strip()
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return f"{thread_name(pid, tid)} {state} {wchan}"
    except OSError:
        return "gone"


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "gone"


def ours_windows_run(session, program, display=None):
    """(click-to-painted ms, PSS KiB of the tree with both windows, parts) for one run."""
    tray = Tray(session, [program], {"QUAYLIGHT_MOCK": "1", **(display or {})}, "main-tray")
    try:
        tray.wait_menu()
        time.sleep(1.0)
        probe = paint_probe(session, display is not None)
        clicked = tray.click(*SITE_PATH)
        window_open = (probe.painted_at() - clicked) * 1000.0
        if display is None:
            screenshot(session, "ours-deploy-log")
        # The site already opened the Deploy Log window; its own entry only brings it forward.
        tray.click("Open Deploy Log...")
        tray.click("Settings...")
        time.sleep(WINDOWS_SETTLE_S)
        if display is None:
            screenshot(session, "ours-both-windows")
        total, parts = tree_pss_kib(tray.proc.pid)
        return window_open, total, parts
    finally:
        tray.stop()


def bare_webview_run(session, program, display=None):
    """(show-to-loaded ms, show-to-painted ms, PSS KiB of the tree, parts) for one run."""
    probe = paint_probe(session, display is not None)
    env = {k: v for k, v in dict(session.env, **(display or {})).items() if v is not None}
    proc = session.spawn([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    tree = []
    try:
        shown_us = loaded_ms = None
        for line in proc.stdout:
            key, value = line.split()
            if key == "shown":
                shown_us = int(value)
            elif key == "show-to-loaded":
                loaded_ms = float(value)
                break
        if shown_us is None or loaded_ms is None:
            raise RuntimeError("the bare webview never reported its page loaded")
        painted_ms = probe.painted_at() * 1000.0 - shown_us / 1000.0
        if display is None:
            screenshot(session, "bare-webview")
        time.sleep(WINDOWS_SETTLE_S)
        tree = descendants(proc.pid)
        total, parts = tree_pss_kib(proc.pid)
        return loaded_ms, painted_ms, total, parts
    finally:
        probe.close()
        stop(proc, tree or descendants(proc.pid))


def window_runs(session, opts, runs, results, display=None):
    """The window runs, ours and the bare webview's in turn, into `results`; the last run's
    process trees (ours, bare)."""
    for _ in range(runs):
        opened, total, ours_parts = ours_windows_run(session, opts.program, display)
        results["ours_open"].append(opened)
        results["ours_win"].append(total)
        loaded, painted, total, bare_parts = bare_webview_run(session, opts.bare_webview, display)
        results["bare_loaded"].append(loaded)
        results["bare_painted"].append(painted)
        results["bare_win"].append(total)
    return ours_parts, bare_parts


def ms_list(values):
    return "[" + " ".join(f"{v:.0f}" for v in values) + "]"


def mib_list(values):
    return "[" + " ".join(f"{mib(v):.1f}" for v in values) + "]"


def describe(parts):
    return ", ".join(f"{name} {mib(k):.1f}" for name, k in parts)


def median(values):
    return statistics.median(values)


def main():
    global RUNS, WAYLAND_RUNS, WAKEUP_FROM_S, WAKEUP_TO_S, SCREENSHOT_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--bare-tray", required=True)
    parser.add_argument("--bare-webview", required=True)
    parser.add_argument("--quick", action="store_true",
                        help="one run each and a 5 s wake-up window, for trying the script")
    parser.add_argument("--runs", type=int, help="runs per figure with --quick")
    parser.add_argument("--screenshots", help="folder for screenshots of the windows, for checking the probe")
    opts = parser.parse_args()
    SCREENSHOT_DIR = opts.screenshots
    if opts.quick:
        RUNS, WAKEUP_FROM_S, WAKEUP_TO_S = opts.runs or 1, 5.0, 10.0
        WAYLAND_RUNS = RUNS

    signal.signal(signal.SIGALRM, on_alarm)
    signal.signal(signal.SIGTERM, on_terminate)
    signal.alarm(DEADLINE_S)

    ours = [opts.program]
    bare = [opts.bare_tray]
    mock = {"QUAYLIGHT_MOCK": "1"}
    # The program skips GTK's GL probe; the bare tray as written does not. The same tray
    # without the probe shows how much of the difference that one switch makes.
    no_gl = {"GDK_GL": "disable"}
    results = {k: [] for k in ("ours_start", "ours_idle", "bare_start", "bare_idle", "nogl_start", "nogl_idle",
                               "ours_open", "ours_win", "bare_loaded", "bare_painted", "bare_win")}
    wake = ours_parts = bare_parts = None
    session = Session()
    try:
        # One untimed start of each, so that every timed run finds the libraries in the page
        # cache and the program's first-start files written.
        tray_run_quick(session, ours, "main-tray", mock)
        tray_run_quick(session, bare, "bare-tray")

        # Interleaved, so that a change of load on the machine weighs on both sides alike.
        for i in range(RUNS):
            start, idle, details = tray_run(session, ours, "main-tray", mock, wakeups=(i == 0))
            results["ours_start"].append(start)
            results["ours_idle"].append(idle)
            wake = wake or details
            start, idle, _ = tray_run(session, bare, "bare-tray")
            results["bare_start"].append(start)
            results["bare_idle"].append(idle)
            start, idle, _ = tray_run(session, bare, "bare-tray", no_gl)
            results["nogl_start"].append(start)
            results["nogl_idle"].append(idle)

        ours_parts, bare_parts = window_runs(session, opts, RUNS, results)

        wayland = {k: [] for k in ("ours_start", "ours_idle", "bare_start", "bare_idle", "ours_open",
                                   "ours_win", "bare_loaded", "bare_painted", "bare_win")}
        display = session.start_wayland()
        tray_runs_on(session, ours, bare, mock, display, wayland)
        window_runs(session, opts, WAYLAND_RUNS, wayland, display)

        plasma = {k: [] for k in ("ours_start", "ours_idle", "bare_start", "bare_idle")}
        tray_runs_on(session, ours, bare, mock, session.start_plasma(), plasma)
    finally:
        signal.alarm(0)
        session.close()

    med = {k: median(v) for k, v in results.items()}
    ms = lambda key: ms_list(results[key])
    mb = lambda key: mib_list(results[key])
    print(f"detail: startup ms: ours {ms('ours_start')}, bare tray {ms('bare_start')}, "
          f"bare tray with GDK_GL=disable {ms('nogl_start')} (median {med['nogl_start']:.0f})")
    print(f"detail: idle PSS MiB: ours {mb('ours_idle')}, bare tray {mb('bare_idle')}, "
          f"bare tray with GDK_GL=disable {mb('nogl_idle')} (median {mib(med['nogl_idle']):.1f}, "
          f"ratio {med['ours_idle'] / med['nogl_idle']:.2f})")
    print(f"detail: ours idle PSS at {WAKEUP_TO_S:.0f} s: {mib(wake['pss_late']):.1f} MiB; "
          f"context switches by thread: {wake['wakeup_threads']}")
    print(f"detail: window-open ms: ours click-to-painted {ms('ours_open')}, bare show-to-loaded "
          f"{ms('bare_loaded')}, bare show-to-painted {ms('bare_painted')} (median {med['bare_painted']:.0f}, "
          f"ratio {med['ours_open'] / med['bare_painted']:.2f})")
    print(f"detail: windows PSS MiB: ours {mb('ours_win')}, bare {mb('bare_win')}")
    print(f"detail: last ours tree with both windows (MiB): {describe(ours_parts)}")
    print(f"detail: last bare webview tree (MiB): {describe(bare_parts)}")

    def line(name, unit, ours_value, bare_value, what):
        print(f"{name}: {ours_value:.1f} {unit}, {what} {bare_value:.1f} {unit}, "
              f"ratio {ours_value / bare_value:.2f}")

    line("idle-pss", "MiB", mib(med["ours_idle"]), mib(med["bare_idle"]), "bare tray")
    line("startup", "ms", med["ours_start"], med["bare_start"], "bare tray")
    print(f"idle-wakeups: {wake['wakeups']} in {WAKEUP_TO_S - WAKEUP_FROM_S:.0f} s")
    line("windows-pss", "MiB", mib(med["ours_win"]), mib(med["bare_win"]), "bare webview")
    line("window-open", "ms", med["ours_open"], med["bare_loaded"], "bare")

    wmed = {k: median(v) for k, v in wayland.items()}
    print("detail: wayland " + "; ".join(
        f"{what}: ours {fmt(wayland[ours_key])}, {bare_what} {fmt(wayland[bare_key])}"
        for what, fmt, ours_key, bare_key, bare_what in (
            ("startup ms", ms_list, "ours_start", "bare_start", "bare tray"),
            ("idle PSS MiB", mib_list, "ours_idle", "bare_idle", "bare tray"),
            ("window-open ms", ms_list, "ours_open", "bare_painted", "bare show-to-painted"),
            ("windows PSS MiB", mib_list, "ours_win", "bare_win", "bare"))))

    def wayland_line(name, unit, key, bare_key, what, scale=lambda v: v, figures=wmed, desktop="wayland",
                     versus="Wayland/X11"):
        ours_value, x11_value = scale(figures[key]), scale(med[key])
        print(f"{name}-{desktop}: {ours_value:.1f} {unit}, {what} {scale(figures[bare_key]):.1f} {unit}, "
              f"ratio {figures[key] / figures[bare_key]:.2f}; on X11 {x11_value:.1f} {unit}, "
              f"{versus} {figures[key] / med[key]:.2f}")

    wayland_line("idle-pss", "MiB", "ours_idle", "bare_idle", "bare tray", mib)
    wayland_line("startup", "ms", "ours_start", "bare_start", "bare tray")
    wayland_line("windows-pss", "MiB", "ours_win", "bare_win", "bare webview", mib)
    wayland_line("window-open", "ms", "ours_open", "bare_painted", "bare painted")

    pmed = {k: median(v) for k, v in plasma.items()}
    print(f"detail: plasma startup ms: ours {ms_list(plasma['ours_start'])}, bare tray {ms_list(plasma['bare_start'])}; "
          f"idle PSS MiB: ours {mib_list(plasma['ours_idle'])}, bare tray {mib_list(plasma['bare_idle'])}")
    on_plasma = dict(figures=pmed, desktop="plasma", versus="Plasma/X11")
    wayland_line("idle-pss", "MiB", "ours_idle", "bare_idle", "bare tray", mib, **on_plasma)
    wayland_line("startup", "ms", "ours_start", "bare_start", "bare tray", **on_plasma)
    return 0


def tray_runs_on(session, ours, bare, mock, display, figures):
    """The tray runs on a Wayland display (after one untimed start of each), ours and the bare
    tray interleaved: start-up and idle PSS into `figures`."""
    tray_run_quick(session, ours, "main-tray", dict(mock, **display))
    tray_run_quick(session, bare, "bare-tray", display)
    for _ in range(WAYLAND_RUNS):
        for args, indicator_id, env, side in ((ours, "main-tray", dict(mock, **display), "ours"),
                                              (bare, "bare-tray", display, "bare")):
            start, idle, _ = tray_run(session, args, indicator_id, env)
            figures[side + "_start"].append(start)
            figures[side + "_idle"].append(idle)


def tray_run_quick(session, args, indicator_id, env_extra=None):
    tray = Tray(session, args, env_extra, indicator_id)
    try:
        tray.wait_menu()
    finally:
        tray.stop()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Deadline as e:
        print(f"footprint: stopped: {e}", file=sys.stderr)
        sys.exit(2)
