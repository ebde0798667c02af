"""A real KDE Plasma 5.27 (Debian 12's) for the end-to-end tests: KWin as a headless Wayland
compositor (--virtual, software OpenGL), kded5 with its StatusNotifierWatcher, the activity
manager and plasmashell with the default desktop layout (a bottom panel holding the system
tray), on the session's private bus, with no X server.

Everything is read and driven the way a person meets it:
- input: real pointer clicks and key presses, sent through KWin's fake input protocol. This
  module speaks the Wayland wire format itself for it (a dozen messages), so the tests need no
  Wayland bindings;
- the windows: KWin's own scripting (the window list, which one is active, their frames);
- the panel and the notifications: plasmashell's accessibility tree (AT-SPI), read by
  plasma_a11y.py in the session's environment;
- the screen: KWin's screenshot interface (ScreenShot2).

KWin's screenshot interface has its permission check switched off for this private compositor
only (KWIN_SCREENSHOT_NO_PERMISSION_CHECKS); fake input is granted the way KWin grants it to
Plasma's own tools, by an application entry of the test's interpreter that asks for it (switching
all of KWin's Wayland checks off would also stop it trusting plasmashell, which then gets no
activation token to hand on). kwin_wayland carries a file
capability (cap_sys_resource) that a container without it in its bounding set refuses to
exec, so the session runs a copy of it, which carries none.
"""

import itertools
import json
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

import dbus

from harness import ARTIFACTS, HERE, screenshot_drawn, start_portal, start_private_bus, wait_until

# Linux input codes.
BTN_LEFT = 0x110
KEY_ESC, KEY_ENTER, KEY_HOME, KEY_UP, KEY_RIGHT, KEY_DOWN = 1, 28, 102, 103, 106, 108
KEYS = {c: code for c, code in zip("qwertyuiop", range(16, 26))}
KEYS.update({c: code for c, code in zip("asdfghjkl", range(30, 39))})
KEYS.update({c: code for c, code in zip("zxcvbnm", range(44, 51))})


class FakeInput:
    """A Wayland client of KWin's org_kde_kwin_fake_input: absolute pointer motion, buttons and
    keys, as input devices would send them."""

    def __init__(self, runtime_dir, display):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(os.path.join(runtime_dir, display))
        self.buffer = b""
        self.ids = itertools.count(2)
        registry = next(self.ids)
        self._send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
        found = {}
        for obj, opcode, body in self._roundtrip():
            if obj == registry and opcode == 0:  # wl_registry.global
                name, = struct.unpack_from("<I", body)
                interface, at = self._string(body, 4)
                found[interface] = (name, struct.unpack_from("<I", body, at)[0])
        assert "org_kde_kwin_fake_input" in found, f"KWin offers no fake input: {sorted(found)}"
        name, version = found["org_kde_kwin_fake_input"]
        self.device = next(self.ids)
        self._send(registry, 0, struct.pack("<I", name) + self._pack("org_kde_kwin_fake_input")
                   + struct.pack("<II", min(version, 4), self.device))  # wl_registry.bind
        self._send(self.device, 0, self._pack("Quaylight's tests") + self._pack("clicks and keys"))
        self._flush()

    @staticmethod
    def _pack(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    @staticmethod
    def _string(body, at):
        length, = struct.unpack_from("<I", body, at)
        return body[at + 4:at + 3 + length].decode(), at + 4 + length + (-length % 4)

    def _send(self, obj, opcode, body=b""):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(body)) << 16) | opcode) + body)

    def _roundtrip(self):
        """The events until the compositor has handled everything sent so far (wl_display.sync)."""
        callback = next(self.ids)
        self._send(1, 0, struct.pack("<I", callback))
        while True:
            while len(self.buffer) < 8 or len(self.buffer) < struct.unpack_from("<I", self.buffer, 4)[0] >> 16:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("KWin closed the fake input connection")
                self.buffer += chunk
            obj, word = struct.unpack_from("<II", self.buffer)
            body, self.buffer = self.buffer[8:word >> 16], self.buffer[word >> 16:]
            if obj == 1 and word & 0xFFFF == 0:  # wl_display.error
                raise AssertionError(f"Wayland error: {self._string(body, 8)[0]}")
            if obj == callback:
                return
            yield obj, word & 0xFFFF, body

    def _flush(self):
        for _ in self._roundtrip():
            pass

    def move(self, x, y):
        self._send(self.device, 9, struct.pack("<ii", int(x * 256), int(y * 256)))
        self._flush()

    def click(self, x, y):
        """A left click at (x, y): the pointer arrives, rests, and the button goes down and up,
        as a hand does (Plasma's applets ignore a press that comes with the motion, and after a
        popup closed the surface below hears the pointer again only once it enters anew)."""
        self.move(x, max(y - 300, 0))
        time.sleep(0.3)
        self.move(x, y)
        time.sleep(0.4)
        for state in (1, 0):
            self._send(self.device, 2, struct.pack("<II", BTN_LEFT, state))
            self._flush()
            time.sleep(0.08)

    def key(self, code):
        for state in (1, 0):
            self._send(self.device, 10, struct.pack("<II", code, state))
        self._flush()
        time.sleep(0.08)

    def type(self, text):
        for c in text:
            self.key(KEYS[c])

    def close(self):
        self.sock.close()


class InputProcess:
    """FakeInput in a process of its own (the interpreter `program` runs this file): the same
    calls, sent over a pipe."""

    def __init__(self, shell, program):
        self.proc = subprocess.Popen([program, os.path.abspath(__file__), shell.env["XDG_RUNTIME_DIR"],
                                      shell.display_name], env=dict(shell.env, PYTHONHOME="/usr"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     start_new_session=True)
        shell.session.procs.append(self.proc)
        self._ask("ready")

    def _ask(self, *words):
        self.proc.stdin.write(" ".join(map(str, words)) + "\n")
        answer = self.proc.stdout.readline().strip()
        assert answer == "ok", f"the input process answered {answer!r} to {words}"

    def move(self, x, y):
        self._ask("move", x, y)

    def click(self, x, y):
        self._ask("click", x, y)

    def key(self, code):
        self._ask("key", code)

    def type(self, text):
        for c in text:
            self.key(KEYS[c])


def _serve_input(runtime_dir, display):
    """The input process: KWin's fake input, driven by lines on standard input."""
    import sys
    device = None
    deadline = time.monotonic() + 60
    for line in sys.stdin:
        try:
            command, *args = line.split()
            if device is None:
                # KWin may still be reading the application entries: a refusal is tried anew.
                while True:
                    try:
                        device = FakeInput(runtime_dir, display)
                        break
                    except AssertionError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.5)
            if command != "ready":
                getattr(device, command)(*map(int, args))
            print("ok", flush=True)
        except Exception as e:  # noqa: BLE001 - told to the test, which fails with it
            print(f"error {e}".replace("\n", " "), flush=True)


class PlasmaShell:
    """KDE Plasma on Wayland for `session` (a harness.Session started with x_server=False and
    tray_host=False: kded5 is the tray host here). Sets the session's WAYLAND_DISPLAY and the
    desktop's variables; the session ends everything it started."""

    def __init__(self, session, size=(1280, 800), wallet=False):
        self.session = session
        self.program = None  # the harness.Program whose tray entry is looked for
        self.bus = session.bus
        self.display_name = "quaylight-plasma-0"
        env = dict(session.env)
        env.pop("DISPLAY", None)
        # The shell asks the system bus for UPower, UDisks and logind: a private one, so that
        # nothing reaches the machine's.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = start_private_bus(session, env)
        desktop = {"XDG_CURRENT_DESKTOP": "KDE", "XDG_SESSION_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                   "KDE_SESSION_VERSION": "5", "XDG_SESSION_TYPE": "wayland"}
        env.update(desktop)
        self.env = env

        # KWin lets a program use fake input when an application entry with its executable
        # asks for it, as Plasma's own tools have. The test's clicks come from a process of its
        # own, a copy of the interpreter that no other entry names (KWin takes the first entry
        # whose command is that executable, and Debian has one for python3 itself).
        self.input_program = os.path.join(session.root, "e2e-input")
        shutil.copyfile(os.path.realpath("/usr/bin/python3"), self.input_program)
        os.chmod(self.input_program, 0o755)
        applications = os.path.join(env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "e2e-input.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=End-to-end input\nNoDisplay=true\n"
                    f"Exec={self.input_program}\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
        # Application entries are known to KWin and to the shell's launcher.
        subprocess.run(["kbuildsycoca5"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120, check=False)
        kwin = os.path.join(session.root, "kwin_wayland")
        shutil.copyfile(shutil.which("kwin_wayland"), kwin)
        os.chmod(kwin, 0o755)
        self.kwin_log = os.path.join(session.root, "kwin.log")
        self.kwin = self._start(
            [kwin, "--virtual", "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities",
             "--socket", self.display_name, "--width", str(size[0]), "--height", str(size[1])],
            self.kwin_log, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1")
        socket_path = os.path.join(env["XDG_RUNTIME_DIR"], self.display_name)
        wait_until(lambda: self._alive(self.kwin, self.kwin_log) and os.path.exists(socket_path)
                   and self._has_name("org.kde.KWin"), timeout=60, interval=0.2, what="KWin to start")
        env["WAYLAND_DISPLAY"] = self.display_name
        env["QT_QPA_PLATFORM"] = "wayland"

        self._start(["kded5"], os.path.join(session.root, "kded5.log"))
        self._start(["/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd"],
                    os.path.join(session.root, "kactivitymanagerd.log"))
        wait_until(lambda: self._has_name("org.kde.StatusNotifierWatcher")
                   and self._has_name("org.kde.ActivityManager"), timeout=60, interval=0.2,
                   what="kded5's StatusNotifierWatcher and the activity manager")
        self.plasma_log = os.path.join(session.root, "plasmashell.log")
        # Its accessibility tree is how the test reads the panel and the notifications.
        self.plasmashell = self._start(["plasmashell", "--no-respawn"], self.plasma_log,
                                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        wait_until(self._panel_ready, timeout=120, interval=0.5, what="plasmashell's panel and system tray")
        if wallet:
            self._start_wallet()

        session.env.update(desktop)
        session.env["WAYLAND_DISPLAY"] = self.display_name
        session.env.pop("DISPLAY", None)
        # Services the bus starts (the desktop portal and its KDE backend, which tell programs
        # the colour scheme) find the display and the desktop as in a session.
        self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").UpdateActivationEnvironment(
            {"WAYLAND_DISPLAY": self.display_name, "QT_QPA_PLATFORM": "wayland", **desktop},
            dbus_interface="org.freedesktop.DBus")
        self.input = InputProcess(self, self.input_program)

    def _start_wallet(self):
        """KWallet as the desktop's Secret Service (for a session started with keyring=False),
        opened at login as Plasma's PAM module opens it: kwalletd5 reads the key of the wallet
        "kdewallet" from a pipe and the session's environment from a socket, and asks nothing.
        On the first login the wallet is created, but kwalletd5 offers the Secret Service
        collections of the wallets that existed when it started: as a desktop on its second
        login, it is started again, and then offers "kdewallet" as the default collection (a
        client finding none would create one, and kwalletd5 would ask the user how)."""
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "kwalletrc"), "w") as f:
            f.write("[Wallet]\nEnabled=true\nFirst Use=false\n")
        key = os.urandom(56)  # the PBKDF2 hash of the login password that PAM hands on
        wallet = os.path.join(self.env["XDG_DATA_HOME"], "kwalletd", "kdewallet.kwl")
        for login in (1, 2):
            hash_read, hash_write = os.pipe()
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            address = os.path.join(self.session.root, f"kwallet-login-{login}")
            listener.bind(address)
            listener.listen(1)
            log = os.path.join(self.session.root, f"kwalletd5-{login}.log")
            with open(log, "wb") as out:
                p = subprocess.Popen(["kwalletd5", "--pam-login", str(hash_read), str(listener.fileno())],
                                     env=dict(self.env, PAM_KWALLET5_LOGIN="1"), stdout=out,
                                     stderr=subprocess.STDOUT, pass_fds=(hash_read, listener.fileno()),
                                     start_new_session=True)
            self.session.procs.append(p)
            os.close(hash_read)
            os.write(hash_write, key)
            os.close(hash_write)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as environment:
                environment.connect(address)  # nothing to add to what it was started with
            listener.close()
            wait_until(lambda: self._alive(p, log) and self._has_name("org.freedesktop.secrets")
                       and os.path.exists(wallet), timeout=30, interval=0.2, what="kwalletd5 to open the wallet")
            if login == 1:
                p.terminate()
                p.wait(timeout=30)
                wait_until(lambda: not self._has_name("org.freedesktop.secrets"), what="kwalletd5 to end")
        self.wallet = p

    def _start(self, args, log_path, **extra):
        with open(log_path, "wb") as log:
            p = subprocess.Popen(args, env=dict(self.env, **extra), stdout=log, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        self.session.procs.append(p)
        return p

    def _alive(self, proc, log_path):
        if proc.poll() is not None:
            with open(log_path, errors="replace") as f:
                raise AssertionError(f"{proc.args[0]} ended with {proc.returncode}: {f.read()[-3000:]}")
        return True

    def _has_name(self, name):
        return bool(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").NameHasOwner(
            name, dbus_interface="org.freedesktop.DBus"))

    def command_of(self, name):
        """The command of the process that owns that bus name."""
        bus = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        pid = bus.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return os.path.basename(f.read().split(b"\0")[0].decode())

    def _panel_ready(self):
        self._alive(self.plasmashell, self.plasma_log)
        return self._has_name("org.kde.plasmashell") and self.panel() and self.button("Expand System Tray", panel_only=True)

    # --- KWin --------------------------------------------------------------------------------

    _script_ids = itertools.count(1)

    def kwin_eval(self, expression):
        """The JSON value of a JavaScript expression in KWin's scripting, read back from the line
        the script prints to KWin's log."""
        n = next(self._script_ids)
        marker = f"quaylight-test-{os.getpid()}-{n}"
        path = os.path.join(self.session.root, f"kwin-script-{n}.js")
        with open(path, "w") as f:
            f.write(f"try {{ print({json.dumps(marker)} + ' ' + JSON.stringify({expression})); }}\n"
                    f"catch (e) {{ print({json.dumps(marker)} + ' ' + JSON.stringify({{error: String(e)}})); }}\n")
        scripting = self.bus.get_object("org.kde.KWin", "/Scripting")
        script_id = scripting.loadScript(path, marker, dbus_interface="org.kde.kwin.Scripting", signature="ss")
        try:
            self.bus.get_object("org.kde.KWin", f"/{script_id}").run(dbus_interface="org.kde.kwin.Script")

            def printed():
                with open(self.kwin_log, errors="replace") as f:
                    for line in f:
                        if marker + " " in line:
                            return [json.loads(line.split(marker + " ", 1)[1])]
                return None
            value = wait_until(printed, timeout=20, interval=0.05, what="KWin's script")[0]
            if isinstance(value, dict) and "error" in value:
                raise AssertionError(f"KWin's script failed: {value['error']}")
            return value
        finally:
            scripting.unloadScript(marker, dbus_interface="org.kde.kwin.Scripting")

    _WINDOW = ("(w => ({title: w.caption, app: w.desktopFileName, resource: w.resourceClass, "
               "active: w === workspace.activeClient, dock: w.dock, popup: w.popupWindow, "
               "notification: w.notification || w.criticalNotification, attention: w.demandsAttention, "
               "frame: [w.frameGeometry.x, w.frameGeometry.y, w.frameGeometry.width, w.frameGeometry.height]}))")

    def windows(self):
        """Every window KWin manages: title, app (desktop file name), whether it is
        active, a dock, a popup or a notification, and its frame."""
        return self.kwin_eval(f"workspace.clientList().map({self._WINDOW})")

    def window(self, title):
        return next((w for w in self.windows() if w["title"] == title and not w["popup"]), None)

    def focus_window(self):
        return next((w for w in self.windows() if w["active"]), None)

    def panel(self):
        return next((w for w in self.windows() if w["dock"] and w["app"] == "org.kde.plasmashell"), None)

    # --- plasmashell's accessibility tree ------------------------------------------------------

    def accessible(self):
        """plasmashell's windows as its accessibility tree describes them: for each, its nodes
        (role, name, x and width within the window)."""
        r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "plasma_a11y.py")], env=self.env,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            return []
        return json.loads(r.stdout)

    def button(self, name, panel_only=False, bare=False):
        """The shell's button of that name with a width, or None: its x and width within its
        window. `panel_only`: in the panel (a system tray entry, not one in the overflow's popup);
        `bare`: one holding nothing (a system tray entry is drawn as its icon alone, while the task
        manager's button for the program's windows, of the same name, holds a label)."""
        for window in self.accessible():
            if panel_only and not any(n["name"] == "Expand System Tray" for n in window):
                continue
            found = next((n for n in window if n["role"] == "push button" and n["name"] == name
                          and n["width"] > 0 and not (bare and n["children"])), None)
            if found:
                return found
        return None

    def tray_name(self):
        """The name Plasma gives the program's tray entry (`program`, a harness.Program): the
        title of its tooltip while it has one, which tells what the program is doing, else the
        item's title."""
        item = self.program.status_item()
        tooltip = item.get("ToolTip")
        return str(tooltip[2]) if tooltip and tooltip[2] else item["Title"]

    def tray_icon_frame(self, name=None):
        """Where the panel draws the tray entry of that name (the program's by default): (x, y,
        width, height) on screen, or None while it is not in the panel (a hidden entry sits in
        the overflow's popup)."""
        button, panel = self.button(name or self.tray_name(), panel_only=True, bare=True), self.panel()
        if not button or not panel:
            return None
        px, py, _, ph = panel["frame"]
        size = button["width"]
        return (px + button["x"], py + (ph - size) // 2, size, size)

    def shown_texts(self):
        """The texts (labels and text fields) of each of the shell's windows other than the
        desktop and the panel: its popups, notifications among them."""
        texts = []
        for window in self.accessible():
            if any(n["name"] == "Expand System Tray" for n in window):
                continue
            texts.append([n["name"] for n in window if n["role"] in ("label", "text") and n["name"]])
        return texts

    # --- what a person does ------------------------------------------------------------------

    def click_tray_icon(self):
        x, y, w, h = wait_until(self.tray_icon_frame, what=f"{self.tray_name()} in the system tray")
        self.input.click(x + w // 2, y + h // 2)

    def menu_popup(self):
        # (The icon's tooltip is a popup too, of one line.)
        return next((w for w in self.windows() if w["popup"] and w["frame"][3] > 80), None)

    def open_menu(self):
        """Clicks the icon and returns the menu's popup once it shows; clicks again if a click
        went unheard (a second click too soon would close the menu it opened)."""
        for _ in range(4):
            self.click_tray_icon()
            try:
                return wait_until(self.menu_popup, timeout=6, interval=0.2, what="the tray menu")
            except AssertionError:
                continue
        raise AssertionError(f"the tray menu did not open (screen: {self.screenshot('plasma-menu-not-open')})")

    def close_menu(self):
        self.input.key(KEY_ESC)
        wait_until(lambda: not self.menu_popup(), what="the tray menu to close")

    def choose(self, layout, *path):
        """Opens the tray menu and chooses the entry at `path` (submenu labels, then the entry's)
        with the keyboard, as a person can: Down moves over the enabled entries (the menu skips
        titles, disabled entries and separators), Right opens a submenu, Enter chooses.
        `layout` is the menu as harness.Program.layout() reads it from the program, which is
        what the shell shows."""
        # A window that just came up is still settling: the shell hears the click once it has.
        time.sleep(1.5)
        self.open_menu()
        entries = layout
        keys = []
        for depth, label in enumerate(path):
            enabled = [e for e in entries if e != "---" and e["enabled"]]
            index = next((i for i, e in enumerate(enabled) if e["label"] == label), None)
            assert index is not None, f"no enabled entry {label!r} in {entries}"
            # In the top menu nothing is selected at first; Down selects the first entry. A
            # submenu selects its first entry when it opens, but loses it when it fills up
            # after the program answered: Home selects the first entry in either case.
            keys += ([KEY_DOWN] if depth == 0 else [KEY_HOME]) + [KEY_DOWN] * index
            entry = enabled[index]
            entries = entry.get("children", [])
            keys.append(KEY_RIGHT if entries and depth < len(path) - 1 else KEY_ENTER)
        for key in keys:
            self.input.key(key)
            # A submenu fills itself once the program has answered for it.
            time.sleep(0.8 if key == KEY_RIGHT else 0.15)

    def launch(self, name):
        """Starts an application the way a person does on Plasma: the application launcher,
        its search, Enter (the shell hands the program an activation token)."""
        panel = wait_until(self.panel, what="the panel")
        launcher = wait_until(lambda: self.button("Application Launcher"), what="the launcher")
        px, py, _, ph = panel["frame"]
        self.input.click(px + launcher["x"] + launcher["width"] // 2, py + ph // 2)
        time.sleep(1.5)
        self.input.type(name.lower())
        time.sleep(1.5)
        self.input.key(KEY_ENTER)

    def click_window(self, window):
        x, y, w, h = window["frame"]
        self.input.click(x + w // 2, y + h // 2)

    def use_scheme(self, dark):
        """The colour scheme a person picks in System Settings (Breeze Dark or Breeze)."""
        subprocess.run(["plasma-apply-colorscheme", "BreezeDark" if dark else "BreezeLight"], env=self.env,
                       capture_output=True, timeout=60, check=True)

    def start_portal(self):
        """Starts the desktop portal (with its KDE backend), as a Plasma session has it running
        before any program."""
        start_portal(self.bus)

    # --- the screen --------------------------------------------------------------------------

    def screenshot(self, name):
        """The whole screen as a PNG under the artifacts folder, from KWin's own screenshot."""
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, GLib
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        read, write = os.pipe()
        data = bytearray()

        def drain():
            while chunk := os.read(read, 1 << 20):
                data.extend(chunk)
            os.close(read)
        reader = threading.Thread(target=drain)
        reader.start()
        try:
            shot = self.bus.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2")
            info = shot.CaptureWorkspace({"native-resolution": True}, dbus.types.UnixFd(write),
                                         dbus_interface="org.kde.KWin.ScreenShot2", timeout=30)
        finally:
            os.close(write)
            reader.join()
        width, height, stride = int(info["width"]), int(info["height"]), int(info["stride"])
        # QImage's 32-bit formats hold B, G, R, A in memory: turned into R, G, B, A rows.
        rgba = bytearray(width * height * 4)
        for row in range(height):
            line = bytearray(data[row * stride:row * stride + width * 4])
            line[0::4], line[2::4] = line[2::4], line[0::4]
            rgba[row * width * 4:(row + 1) * width * 4] = line
        GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8,
                                        width, height, width * 4).savev(path, "png", [], [])
        return path

    def screenshot_drawn(self, name, title, dark=None, timeout=60):
        """harness.screenshot_drawn with KWin's screenshots and windows."""
        return screenshot_drawn(self, name, title, dark, timeout=timeout)


if __name__ == "__main__":
    import sys
    _serve_input(sys.argv[1], sys.argv[2])
