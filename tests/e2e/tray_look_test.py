"""What the tray shows of deployments, read as a tray host reads it: the StatusNotifierItem's
icon, attention state and title over D-Bus, the menu entries' icons over dbusmenu, and what the
session's notification service (dunst) received. A deployment started behind the program's back
at the fake Forge is seen by the watch, followed and told; mock mode's scripted deployment drives
the same looks."""

import time
import unittest

from harness import FakeForge, Program, Session, Walk, WebDriver, wait_until

IDLE = "quaylight-tray-symbolic"
DEPLOYING = "quaylight-tray-deploying-symbolic"
FAILED = "quaylight-tray-failed-symbolic"
SERVER = {"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True,
          "organization_slug": "acme", "organization_name": "Acme"}
SITE = {"id": 11, "server_id": 1, "name": "shop.example.com", "organization_slug": "acme"}


class TrayLook(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.notifications = self.session.start_notifications()
        self.forge = None
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        if self.forge:
            self.forge.stop()
        self.session.close()

    def look(self, program):
        item = program.status_item()
        return {k: item.get(k) for k in ("IconName", "AttentionIconName", "Status", "Title")}

    def wait_look(self, program, timeout=60, **expected):
        seen = [None]

        def matches():
            seen[0] = self.look(program)
            return all(seen[0][k] == v for k, v in expected.items())
        try:
            wait_until(matches, timeout=timeout, what=f"the tray item to show {expected}")
        except AssertionError as e:
            raise AssertionError(f"{e}; it showed {seen[0]}") from None
        return seen[0]

    def entry_icon(self, program, *path):
        return program.find(*path)["icon"]

    def test_a_deployment_started_elsewhere_is_seen_followed_and_told(self):
        walk = Walk(unlisted=0, stages=[("queued", 2), ("deploying", 4)], end="failed")
        self.forge = forge = FakeForge(legacy=False, walk=walk)
        forge.organizations = [("acme", "Acme", [1])]
        forge.servers = [{k: v for k, v in SERVER.items() if not k.startswith("organization")}]
        forge.sites = {1: [{k: v for k, v in SITE.items() if k != "organization_slug"}]}
        self.session.seed_preferences([SERVER], [SITE], watch=True)
        self.session.store_token(forge.token)
        self.driver = d = WebDriver(self.session, api_url=forge.base_url)
        program = Program.attach(self.session, d)

        # With the watch on, the program's first look at Forge: the one server's site list, which
        # holds every site with its latest deployment.
        first_look = "/api/orgs/acme/servers/1/sites?include=latestDeployment&page%5Bsize%5D=200"
        wait_until(lambda: ("GET", first_look) in forge.request_paths(), what="the watch's first look")
        self.assertEqual(self.look(program), {"IconName": IDLE, "AttentionIconName": FAILED,
                                              "Status": "Active", "Title": "Quaylight"})
        self.assertIsNone(self.entry_icon(program, "Servers", "web_one", "shop.example.com"))

        forge.start_elsewhere(1, 11)
        started = time.monotonic()
        self.wait_look(program, IconName=DEPLOYING, Title="Deploying shop.example.com", timeout=40)
        self.assertLessEqual(time.monotonic() - started, 30, "seen within 30 s on a small account")
        self.assertEqual(self.look(program)["Status"], "Active")
        self.assertEqual(self.entry_icon(program, "Servers", "web_one", "shop.example.com"),
                         "emblem-synchronizing-symbolic")

        # It fails: the item asks for attention with the failed glyph, and the desktop is told.
        self.wait_look(program, Status="NeedsAttention", IconName=IDLE,
                       Title="Deployment of shop.example.com failed", timeout=60)
        self.assertEqual(self.entry_icon(program, "Servers", "web_one", "shop.example.com"),
                         "dialog-error-symbolic")
        wait_until(lambda: self.notifications.displayed() == 1, what="the notification")

        # Its click opens the log of that deployment, which counts as seen.
        self.notifications.click_newest()
        d.wait_window("view=deploy-log")
        d.wait_badge("Failed")
        self.assertIn("Done.", d.text())
        self.assertNotIn("Deploy shop.example.com on web_one?", d.text())
        self.wait_look(program, Status="Active", IconName=IDLE, Title="Quaylight")
        self.assertIsNone(self.entry_icon(program, "Servers", "web_one", "shop.example.com"))
        self.assertEqual([(n["summary"], n["body"]) for n in self.notifications.received()],
                         [("Deployment of shop.example.com failed", "web_one")])

    def test_without_the_watch_nothing_is_asked_at_start(self):
        self.forge = forge = FakeForge(legacy=False, walk=Walk())
        forge.organizations = [("acme", "Acme", [1])]
        self.session.seed_preferences([SERVER], [SITE])
        self.session.store_token(forge.token)
        program = Program(self.session, api_url=forge.base_url)
        try:
            forge.start_elsewhere(1, 11)
            time.sleep(5)  # a watch would have looked at once
            self.assertEqual(forge.request_paths(), [])
            self.assertEqual(self.look(program)["IconName"], IDLE)
        finally:
            program.quit()

    def test_mock_deployments_drive_the_same_looks_and_the_menu_opens_a_failed_log(self):
        self.session.store_token("mock-token")
        self.driver = d = WebDriver(self.session, mock=True)
        program = Program.attach(self.session, d)
        d.wait_window("view=settings")
        d.wait_text("Token saved to keyring.")
        d.click(d.find_text("button", "Refresh from Forge"))
        d.wait_text("4 servers, 6 sites cached.")
        d.click(d.find("input[type=checkbox]"))
        wait_until(lambda: "Servers" in program.labels(), what="the servers in the menu")

        program.click("Servers", "Staging EU", "staging.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy staging.example.com on Staging EU?")
        # The panel shows this menu while the deployment starts and marks an entry.
        shown = {path: program.find(*path)["id"] for path in
                 [("Servers", "Staging EU", "staging.example.com"), ("Settings...",)]}
        d.click(d.find_text("button", "Deploy"))
        self.wait_look(program, IconName=DEPLOYING, Title="Deploying staging.example.com")
        self.assertEqual(self.entry_icon(program, "Servers", "Staging EU", "staging.example.com"),
                         "emblem-synchronizing-symbolic")
        # The marked menu keeps its entries: a click sent for the menu shown before still lands.
        self.assertEqual({path: program.find(*path)["id"] for path in shown}, shown)
        # Settings in front: the scripted deployment fails in the background.
        program.click_id(shown[("Settings...",)])

        def deploy_log_has_focus():
            d.wait_window("view=deploy-log")
            return d.script("return document.hasFocus()")
        wait_until(lambda: not deploy_log_has_focus(), what="the Deploy Log window to lose the focus")
        self.wait_look(program, Status="NeedsAttention", IconName=IDLE,
                       Title="Deployment of staging.example.com failed")
        self.assertEqual(self.entry_icon(program, "Servers", "Staging EU", "staging.example.com"),
                         "dialog-error-symbolic")

        # The menu entry opens the failed log, not a new confirmation.
        program.click("Servers", "Staging EU", "staging.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("ERROR: FPM restart failed")
        self.assertNotIn("Deploy staging.example.com on Staging EU?", d.text())
        self.wait_look(program, Status="Active", IconName=IDLE, Title="Quaylight")
        # From then on it asks to deploy again.
        program.click("Servers", "Staging EU", "staging.example.com")
        d.wait_text("Deploy staging.example.com on Staging EU?")


if __name__ == "__main__":
    unittest.main()
