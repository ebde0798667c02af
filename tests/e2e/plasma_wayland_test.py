"""The program on KDE Plasma on Wayland, the other desktop most Linux users have and the one
whose tray protocol (StatusNotifierItem) is its own: Debian 12's Plasma 5.27, KWin headless,
no X server at all. Everything is checked through the shell, with real clicks and keys: the
icon in the panel's system tray, the menu Plasma draws, the windows KWin focuses, Plasma's
notifications, and the screen itself."""

import os
import unittest

from harness import PROGRAM, FakeForge, Program, Session, Walk, WebDriver, pixel_stats, wait_until
from plasma import PlasmaShell

SERVER = {"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True,
          "organization_slug": "acme", "organization_name": "Acme"}
SITE = {"id": 11, "server_id": 1, "name": "shop.example.com", "organization_slug": "acme"}
# A deployment that runs until the test lets it end.
RUNNING = Walk(unlisted=0, stages=[("queued", 1), ("deploying", 3600)])


def program_processes(session):
    """Process ids of copies of the program running in this session."""
    target, marker = os.path.realpath(PROGRAM), ("XDG_RUNTIME_DIR=" + session.env["XDG_RUNTIME_DIR"]).encode()
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if os.readlink(f"/proc/{entry}/exe") == target and marker in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


class PlasmaWayland(unittest.TestCase):
    def setUp(self):
        self.forge = FakeForge(legacy=False)
        self.session = self.driver = self.program = None

    def start_session(self, keyring=True):
        self.session = Session(keyring=keyring, tray_host=False, x_server=False)
        self.session.install_desktop_entry()
        return self.session

    def tearDown(self):
        if self.driver:
            self.driver.close()
        if self.program:
            self.program.kill()
        self.forge.stop()
        if self.session:
            self.session.close()

    def assert_in_front(self, shell, title):
        def focused():
            window = shell.focus_window()
            return window if window and window["title"] == title else None
        window = wait_until(focused, what=f"{title} focused (focused: {shell.focus_window()})")
        self.assertEqual(window["app"], "com.quaylight.app", window)
        return window

    def assert_glyph_readable(self, shell, name):
        """The tray icon is in the panel and drawn in the panel's own text colour: its darkest and
        brightest points differ as text on the panel does (a fixed grey glyph all but vanishes
        on Breeze's light panel)."""
        frame = wait_until(shell.tray_icon_frame, what="the icon in the panel's system tray")
        path = shell.screenshot(name)
        _, darkest, brightest, _ = pixel_stats(path, frame, step=2)
        self.assertGreater(brightest - darkest, 110, (frame, darkest, brightest))
        return frame

    def red_in_icon(self, shell, name):
        frame = shell.tray_icon_frame()
        return pixel_stats(shell.screenshot(name), frame, step=2)[3] if frame else 0

    def test_the_menu_and_a_new_start_bring_windows_to_the_front(self):
        shell = PlasmaShell(self.start_session())
        shell.start_portal()
        self.assertNotIn("DISPLAY", self.session.env)
        program = shell.program = self.program = Program(self.session, api_url=self.forge.base_url)
        shell.use_scheme(dark=False)
        self.assert_glyph_readable(shell, "plasma-tray-light")
        # A left click (Activate, which the indicator library does not offer) opens the menu.
        popup = shell.open_menu()
        self.assertGreater(popup["frame"][3], 100, popup)
        shell.screenshot("plasma-menu-light")
        shell.close_menu()

        shell.choose(program.layout(), "Settings...")
        settings = self.assert_in_front(shell, "Settings")
        shell.choose(program.layout(), "Open Deploy Log...")
        self.assert_in_front(shell, "Deploy Log")
        # An open window comes back to the front with the token Plasma gave when the menu
        # opened: the same window, not a new one.
        shell.choose(program.layout(), "Settings...")
        self.assert_in_front(shell, "Settings")
        self.assertEqual([w["frame"] for w in shell.windows() if w["title"] == "Settings"], [settings["frame"]])

        for dark in (True, False):
            shade = "dark" if dark else "light"
            shell.use_scheme(dark=dark)
            shell.choose(program.layout(), "Settings...")
            self.assert_in_front(shell, "Settings")
            # The windows follow the colour scheme (through the desktop portal), and the glyph
            # the panel's text colour.
            shell.screenshot_drawn(f"plasma-windows-{shade}", "Settings", dark=dark)
            self.assert_glyph_readable(shell, f"plasma-tray-{shade}")
            shell.open_menu()
            shell.screenshot(f"plasma-menu-{shade}")
            shell.close_menu()

        # Started again from the application launcher: the running program brings Settings to
        # the front with the token the launcher gave, and no second program stays.
        shell.choose(program.layout(), "Open Deploy Log...")
        self.assert_in_front(shell, "Deploy Log")
        shell.launch("Quaylight")
        self.assert_in_front(shell, "Settings")
        wait_until(lambda: program_processes(self.session) == [program.proc.pid],
                   what=f"one program (running: {program_processes(self.session)})")
        self.assertEqual(program.quit(), 0)

    def test_a_deploy_is_told_by_plasma_and_a_failure_asks_for_attention(self):
        forge = self.forge
        # Deployments run until the test lets them end: a person's clicks on Plasma take seconds,
        # and a deployment that ended while its log was in front is rightly not told.
        forge.walk = RUNNING
        forge.organizations = [("acme", "Acme", [1])]
        forge.servers = [{k: v for k, v in SERVER.items() if not k.startswith("organization")}]
        forge.sites = {1: [{k: v for k, v in SITE.items() if k != "organization_slug"}]}
        # The token is saved in Settings into KWallet, Plasma's own Secret Service.
        shell = PlasmaShell(self.start_session(keyring=False), wallet=True)
        self.session.seed_preferences([SERVER], [SITE])
        self.driver = d = WebDriver(self.session, api_url=forge.base_url)
        program = shell.program = Program.attach(self.session, d)
        self.assertEqual(shell.command_of("org.freedesktop.secrets"), "kwalletd5")
        d.wait_window("view=settings")
        # The account of the cached lists has no token yet.
        d.wait_text("No token in the keyring.")
        d.click(d.find_text("button", "Replace Token"))
        d.type(d.find("input[type=password]"), forge.token)
        d.click(d.find_text("button", "Save"))
        d.wait_text("Token saved to keyring.")
        self.assertEqual(self.session.lookup_token(), forge.token)
        wait_until(shell.tray_icon_frame, what="the icon in the panel's system tray")

        shell.choose(program.layout(), "Servers", "web_one", "shop.example.com")
        self.assert_in_front(shell, "Deploy Log")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy shop.example.com on web_one?")
        d.click(d.find_text("button", "Deploy"))
        # The user turns to Settings while it deploys; Plasma tells its end.
        shell.choose(program.layout(), "Settings...")
        self.assert_in_front(shell, "Settings")
        forge.walk = Walk(unlisted=0, stages=[("queued", 0.5), ("deploying", 0.5)], end="finished")
        notice = wait_until(lambda: next((w for w in shell.windows() if w["notification"]), None),
                            timeout=60, what="Plasma's notification")
        texts = wait_until(lambda: next((t for t in shell.shown_texts() if "Deployed shop.example.com" in t), None),
                           what=f"the notification's texts (shown: {shell.shown_texts()})")
        self.assertIn("web_one", texts)
        shell.screenshot("plasma-notification")
        shell.click_window(notice)
        self.assert_in_front(shell, "Deploy Log")
        d.wait_window("view=deploy-log")
        d.wait_badge("Success", timeout=30)
        # One deployment for one confirmation, whatever the clicks and notices in between.
        self.assertEqual([p for m, p in forge.request_paths() if m == "POST"],
                         ["/api/orgs/acme/servers/1/sites/11/deployments"])
        shell.screenshot_drawn("plasma-deploy-log", "Deploy Log")

        # The next deployment fails while Settings is in front: the icon asks for attention
        # (Plasma draws the failed glyph, its cross in the scheme's red) until the log is read.
        forge.walk = RUNNING
        shell.choose(program.layout(), "Servers", "web_one", "shop.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy shop.example.com on web_one?")
        d.click(d.find_text("button", "Deploy"))
        d.wait_badge("Deploying", timeout=30)
        shell.choose(program.layout(), "Settings...")
        self.assert_in_front(shell, "Settings")
        forge.walk = Walk(unlisted=0, stages=[("queued", 0.5), ("deploying", 0.5)], end="failed")
        wait_until(lambda: program.status_item()["Status"] == "NeedsAttention", timeout=60,
                   what="the failed look")
        wait_until(lambda: self.red_in_icon(shell, "plasma-tray-attention") > 0, interval=0.3,
                   what="the attention glyph in the panel")
        shell.choose(program.layout(), "Servers", "web_one", "shop.example.com")
        self.assert_in_front(shell, "Deploy Log")
        d.wait_window("view=deploy-log")
        d.wait_badge("Failed", timeout=30)
        wait_until(lambda: program.status_item()["Status"] == "Active", what="the look to end")
        # Plasma's pulse has ended too: no frame of a few seconds shows the red cross.
        for i in range(5):
            self.assertEqual(self.red_in_icon(shell, "plasma-tray-after"), 0)


if __name__ == "__main__":
    unittest.main()
