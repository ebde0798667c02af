"""The program on GNOME Shell on Wayland, the most common Linux desktop: Debian 12's GNOME Shell
43 headless with the AppIndicator extension, no X server at all. Everything is checked through
the shell itself: the icon in its top bar, the windows it focuses, its notifications."""

import subprocess
import unittest

from gnome_shell import GnomeShell
from harness import PROGRAM, FakeForge, Program, Session, WebDriver, wait_until

SERVER = {"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True}
SITE = {"id": 11, "server_id": 1, "name": "shop.example.com"}


class GnomeWayland(unittest.TestCase):
    def setUp(self):
        self.forge = FakeForge()
        self.session = Session(tray_host=False, x_server=False)
        self.program = None
        self.driver = None
        self.session.install_desktop_entry()

    def tearDown(self):
        if self.driver:
            self.driver.close()
        if self.program:
            self.program.kill()
        self.forge.stop()
        self.session.close()

    def start_shell(self, extension=True):
        shell = GnomeShell(self.session, extension=extension)
        self.assertNotIn("DISPLAY", self.session.env)
        # A session run as root gets a notice of its own; the screenshots show the program's.
        shell.dismiss_notifications()
        return shell

    def assert_in_front(self, shell, title):
        focused = wait_until(lambda: (shell.focus_window() or {}).get("title") == title and shell.focus_window(),
                             what=f"{title} focused (focused: {shell.focus_window()})")
        self.assertEqual((focused["wm_class"], focused["app"]), ("com.quaylight.app", "Quaylight"))
        return focused

    def assert_dialog_over(self, shell, parent, titles):
        """Waits for a dialog of one of these titles and checks that the shell placed it over
        its parent window (not beside it): its centre is on the parent."""
        def placed():
            windows = {w["title"]: w for w in shell.windows() if w["frame"][2] > 0}
            dialog = next((windows[t] for t in titles if t in windows), None)
            return parent in windows and dialog and (windows[parent], dialog)

        owner, dialog = wait_until(placed, what=f"a dialog {titles} and {parent}")
        self.assertEqual(dialog["parent"], parent)
        px, py, pw, ph = owner["frame"]
        dx, dy, dw, dh = dialog["frame"]
        self.assertTrue(px <= dx + dw / 2 <= px + pw and py <= dy + dh / 2 <= py + ph, (owner, dialog))

    def test_without_the_extension_settings_opens_with_the_notice_over_it(self):
        shell = self.start_shell(extension=False)
        program = self.program = Program(self.session, api_url=self.forge.base_url)
        self.assert_dialog_over(shell, "Settings", ("No Tray Icon",))
        wait_until(lambda: shell.top_bar_app() == "Quaylight", what="the program's name in the top bar")
        shell.screenshot_drawn("gnome-wayland-no-tray-host", "Settings", lower_half=True)
        # The extension installed afterwards: the icon appears without a restart.
        shell.enable_extension()
        wait_until(lambda: (shell.indicator() or {}).get("shown"), what="the icon in the top bar")
        self.assertEqual(program.quit(), 0)

    def test_the_menu_and_a_new_start_bring_windows_to_the_front(self):
        shell = self.start_shell()
        shell.start_portal()
        program = self.program = Program(self.session, api_url=self.forge.base_url)
        indicator = wait_until(lambda: (shell.indicator() or {}).get("icon") and shell.indicator(),
                               what="the icon in the top bar")
        self.assertTrue(indicator["shown"], indicator)
        # The symbolic glyph, at the size of the panel's own status icons.
        self.assertTrue(indicator["icon"].endswith("/quaylight-tray-symbolic.svg"), indicator)
        self.assertEqual(indicator["size"], indicator["panelSize"], indicator)
        self.assertEqual(indicator["width"], indicator["size"], indicator)
        wait_until(lambda: shell.menu_labels()[:2] == ["Quaylight", "Add API token in Settings..."],
                   what=f"the menu in the top bar (it reads {shell.menu_labels()})")

        shell.choose("Settings...")
        settings = self.assert_in_front(shell, "Settings")
        wait_until(lambda: shell.top_bar_app() == "Quaylight", what="the program's name in the top bar")
        shell.choose("Open Deploy Log...")
        self.assert_in_front(shell, "Deploy Log")
        # An open window comes back to the front with the token the click brought: the same
        # window, not a new one.
        shell.choose("Settings...")
        self.assertEqual(self.assert_in_front(shell, "Settings")["sequence"], settings["sequence"])
        shell.choose("Open Deploy Log...")
        deploy_log = self.assert_in_front(shell, "Deploy Log")

        for light in (False, True):
            shell.use_style(light=light)
            shell.choose("Settings...")
            self.assert_in_front(shell, "Settings")
            # The windows follow the desktop's colour preference (through the desktop portal).
            shell.screenshot_drawn("gnome-wayland-windows-" + ("light" if light else "dark"), "Settings",
                                   dark=not light)
            shell.eval(f"{self._open_menu} && true")
            shell.screenshot("gnome-wayland-menu-" + ("light" if light else "dark"))
            shell.eval(f"{self._close_menu} && true")

        # Started again from the desktop entry, with the shell's token: the first instance
        # brings its Deploy Log's sibling Settings to the front, and no second program stays.
        shell.choose("Open Deploy Log...")
        self.assertEqual(self.assert_in_front(shell, "Deploy Log")["sequence"], deploy_log["sequence"])
        token = shell.launch_token()
        second = subprocess.run([PROGRAM], env=dict(self.session.env, XDG_ACTIVATION_TOKEN=token),
                                capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.assert_in_front(shell, "Settings")["sequence"], settings["sequence"])
        # The update check's answer (no release server is reachable here) shows over Settings.
        shell.choose("Check for Updates...")
        self.assert_dialog_over(shell, "Settings", ("Update Error", "No Update Available", "Update Available"))
        self.assertEqual(program.quit(), 0)

    _open_menu = ("Object.entries(Main.panel.statusArea).find(([key]) => key.endsWith('/main_tray'))[1]"
                  ".menu.open()")
    _close_menu = ("Object.entries(Main.panel.statusArea).find(([key]) => key.endsWith('/main_tray'))[1]"
                   ".menu.close()")

    def test_a_deploy_runs_and_its_notification_brings_the_deploy_log_back(self):
        shell = self.start_shell()
        self.session.store_token(self.forge.token)
        self.forge.servers = [SERVER]
        self.forge.sites = {1: [SITE]}
        self.session.seed_preferences(self.forge.servers, self.forge.sites[1])
        self.driver = d = WebDriver(self.session, api_url=self.forge.base_url)
        Program.attach(self.session, d)
        wait_until(lambda: (shell.indicator() or {}).get("shown"), what="the icon in the top bar")

        shell.choose("Servers", "web_one", "shop.example.com")
        self.assert_in_front(shell, "Deploy Log")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy shop.example.com on web_one?")
        d.click(d.find_text("button", "Deploy"))
        # The menu in the top bar marks the site while it deploys.
        wait_until(lambda: shell.menu_icon("Servers", "web_one", "shop.example.com") == "emblem-synchronizing-symbolic",
                   what="the deploying mark in the top bar's menu")
        # The user turns to Settings while it deploys; its end is told by the shell.
        shell.choose("Settings...")
        self.assert_in_front(shell, "Settings")
        wait_until(lambda: any(title == "Deployed shop.example.com" for _, title, _ in shell.notifications()),
                   timeout=60, what=f"the notification (the shell holds {shell.notifications()})")
        self.assertIn(("Quaylight", "Deployed shop.example.com", "web_one"), shell.notifications())
        shell.screenshot("gnome-wayland-notification")
        shell.click_notification("Deployed shop.example.com")
        self.assert_in_front(shell, "Deploy Log")
        d.wait_window("view=deploy-log")
        d.wait_badge("Success", timeout=30)
        self.assertEqual([p for m, p in self.forge.request_paths() if m == "POST"],
                         ["/api/v1/servers/1/sites/11/deployment/deploy"])
        shell.screenshot_drawn("gnome-wayland-deploy-log", "Deploy Log")


if __name__ == "__main__":
    unittest.main()
