"""The program's life in a desktop session: one instance per session, reachable without a tray
host, quitting at once with requests stalled, a keyring unlocked after start, a broken
preferences file kept aside, and a private data folder."""

import json
import os
import signal
import socket
import stat
import subprocess
import threading
import time
import unittest

from harness import PROGRAM, FakeForge, Program, Session, WebDriver, wait_until

NO_TRAY_DIALOG = "No Tray Icon"


def snapshot(*roots):
    """Every file and folder under the roots with its mode, size, mtime and content."""
    out = {}
    for root in roots:
        for folder, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                content = None
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        content = f.read()
                out[path] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return out


def exported_menus(session):
    """How many bus connections export the tray menu."""
    import dbus
    dbus_obj = session.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    count = 0
    for name in dbus_obj.ListNames(dbus_interface="org.freedesktop.DBus"):
        if not name.startswith(":") or name == session.bus.get_unique_name():
            continue
        try:
            obj = session.bus.get_object(name, "/org/ayatana/NotificationItem/main_tray/Menu", introspect=False)
            obj.GetLayout(0, 0, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu", timeout=5)
            count += 1
        except dbus.DBusException:
            pass
    return count


class StallingServer:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}/api/v1"

    def stop(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


class Desktop(unittest.TestCase):
    def setUp(self):
        self.forge = FakeForge()
        self.session = None
        self.program = None
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        if self.program:
            self.program.kill()
        self.forge.stop()
        if self.session:
            self.session.close()

    def start_session(self, **kw):
        self.session = Session(**kw)
        return self.session

    def test_second_start_hands_over_and_writes_nothing(self):
        session = self.start_session()
        session.store_token(self.forge.token)
        os.makedirs(os.path.dirname(session.preferences_path), mode=0o700)
        with open(session.preferences_path, "w") as f:
            json.dump({"preferences": {"selectAll": True, "selectedSiteIds": [], "cachedServers": [],
                                       "cachedSites": []}, "other": 1}, f)
        first = self.program = Program(session, api_url=self.forge.base_url)
        autostart = os.path.join(session.env["XDG_CONFIG_HOME"], "autostart", "com.quaylight.app.desktop")
        wait_until(lambda: os.path.exists(autostart), what="the first start's login item")
        # With a tray host present the icon registers and no window opens by itself.
        wait_until(lambda: any(pid == first.proc.pid for pid, _ in session.tray_registrations()),
                   what="the icon registered with the tray host")
        time.sleep(4)
        self.assertNotIn("Settings", session.x_windows())
        self.assertNotIn(NO_TRAY_DIALOG, session.x_windows())

        before = snapshot(session.env["XDG_DATA_HOME"], session.env["XDG_CONFIG_HOME"])
        second = subprocess.run([PROGRAM], env=dict(session.env, QUAYLIGHT_API_URL=self.forge.base_url),
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(lambda: "Settings" in session.x_windows(), what="Settings opened in the first instance")
        self.assertEqual(exported_menus(session), 1)
        self.assertEqual(len(session.tray_registrations()), 1)
        self.assertEqual(snapshot(session.env["XDG_DATA_HOME"], session.env["XDG_CONFIG_HOME"]), before)
        self.assertIsNone(first.proc.poll())
        # A second hand-over while Settings is open keeps one Settings window.
        self.assertEqual(subprocess.run([PROGRAM], env=session.env, timeout=30).returncode, 0)
        time.sleep(1)
        self.assertEqual(session.x_windows().count("Settings"), 1)
        self.assertEqual(first.quit(), 0)

        data = os.path.dirname(session.preferences_path)
        for path in (data, os.path.join(data, "icons")):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)
        with open(session.preferences_path) as f:
            self.assertEqual(json.load(f)["other"], 1)

    def test_without_a_tray_host_settings_opens_and_a_later_host_gets_the_icon(self):
        session = self.start_session(tray_host=False)
        program = self.program = Program(session, api_url=self.forge.base_url)
        wait_until(lambda: {"Settings", NO_TRAY_DIALOG} <= set(session.x_windows()), timeout=60,
                   what="Settings and the notice")
        session.screenshot("no-tray-host")
        session.start_tray_host()
        wait_until(lambda: any(pid == program.proc.pid for pid, _ in session.tray_registrations()),
                   what="the icon registered with the late tray host")
        self.assertEqual(program.quit(), 0)

    def test_quit_and_sigterm_end_at_once_with_requests_stalled(self):
        stalling = StallingServer()
        self.addCleanup(stalling.stop)
        session = self.start_session()
        session.store_token(self.forge.token)
        for how in ("menu", "sigterm"):
            with self.subTest(how=how):
                self.driver = WebDriver(session, api_url=stalling.base_url)
                program = self.program = Program.attach(session, self.driver)
                d = self.driver
                d.wait_window("view=settings")
                held = len(stalling.held)
                d.script("""
                    const post = (command, args) => window.webkit.messageHandlers.quaylight
                        .postMessage({kind: "invoke", command, args}).catch(() => {});
                    for (let i = 0; i < 3; ++i) post("fetch_servers", {});
                    post("deploy_start", {serverId: 1, siteId: 2});
                    post("deploy_poll", {serverId: 1, siteId: 2});
                    post("set_select_all", {selectAll: arguments[0]});
                    return null;""", how == "menu")
                wait_until(lambda: len(stalling.held) >= held + 4, what="the requests to stall")
                started = time.monotonic()
                if how == "menu":
                    program.click("Quit Quaylight")
                else:
                    os.kill(program.proc.pid, signal.SIGTERM)
                wait_until(lambda: program.proc.poll() is not None, timeout=30, interval=0.01,
                           what="the program to end")
                took = time.monotonic() - started
                self.assertLess(took, 1.0, f"{how}: the program took {took:.2f} s to end")
                with open(session.preferences_path) as f:
                    self.assertEqual(json.load(f)["preferences"]["selectAll"], how == "menu")
                self.driver.close()
                self.driver = None
                self.program = None

    def test_a_keyring_unlocked_after_start_gives_the_token(self):
        session = self.start_session()
        session.store_token(self.forge.token)
        session.lock_keyring()
        program = self.program = Program(session, api_url=self.forge.base_url)
        self.assertIn("Add API token in Settings... (off)", program.labels())
        session.unlock_keyring()
        wait_until(lambda: "No servers found (off)" in program.labels(), what="the token after the unlock")
        self.assertEqual(program.quit(), 0)

    def test_a_broken_preferences_file_is_kept_aside(self):
        session = self.start_session()
        folder = os.path.dirname(session.preferences_path)
        os.makedirs(folder, mode=0o700)
        with open(session.preferences_path, "w") as f:
            f.write('{"preferences": {"selectAll": tru')
        program = self.program = Program(session, api_url=self.forge.base_url)
        self.assertEqual(program.quit(), 0)
        with open(session.preferences_path) as f:
            self.assertEqual(json.load(f), {})
        aside = [n for n in os.listdir(folder) if n.startswith("preferences.json.broken-")]
        self.assertEqual(len(aside), 1, os.listdir(folder))
        with open(os.path.join(folder, aside[0])) as f:
            self.assertEqual(f.read(), '{"preferences": {"selectAll": tru')


if __name__ == "__main__":
    unittest.main()
