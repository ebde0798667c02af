"""The desktop is told when a followed deployment ends: a real notification service (dunst) runs
on the session's bus, and the tests read what it received and click it as the user would."""

import time
import unittest

from harness import FakeForge, Program, Session, Walk, WebDriver, wait_until


class Notify(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.notifications = self.session.start_notifications()
        self.forge = FakeForge()
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.forge.stop()
        self.session.close()

    def start(self, mock):
        self.session.store_token(self.forge.token)
        if not mock:
            # The lists as a refresh would have cached them, every site shown in the menu.
            self.forge.servers = [{"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True}]
            self.forge.sites = {1: [{"id": 11, "server_id": 1, "name": "shop.example.com"}]}
            self.session.seed_preferences(self.forge.servers, self.forge.sites[1])
        self.driver = WebDriver(self.session, mock=mock, api_url=self.forge.base_url)
        self.program = Program.attach(self.session, self.driver)
        return self.driver, self.program

    def deploy_in_background(self, d, program, menu_path, question):
        """Chooses the site, confirms, then brings the Settings window to the front."""
        program.click(*menu_path)
        d.wait_window("view=deploy-log")
        d.wait_text(question)
        d.click(d.find_text("button", "Deploy"))
        program.click("Settings...")
        wait_until(lambda: not self.deploy_log_has_focus(d), what="the Deploy Log window to lose the focus")

    def deploy_log_has_focus(self, d):
        d.wait_window("view=deploy-log")
        return d.script("return document.hasFocus()")

    def test_an_ended_deployment_is_told_and_the_click_brings_the_deploy_log_back(self):
        d, program = self.start(mock=False)
        self.deploy_in_background(d, program, ("Servers", "web_one", "shop.example.com"),
                                  "Deploy shop.example.com on web_one?")
        d.wait_window("view=deploy-log")
        d.wait_badge("Success", timeout=60)
        wait_until(lambda: self.notifications.displayed() == 1, what="the notification")
        self.notifications.click_newest()
        wait_until(lambda: self.deploy_log_has_focus(d), what="the Deploy Log window in front")
        self.assertEqual(self.notifications.received(), [
            {"summary": "Deployed shop.example.com", "body": "web_one", "appname": "Quaylight",
             "id": self.notifications.received()[0]["id"]}])

    def test_a_deployment_is_followed_to_its_end_after_its_window_was_closed(self):
        # Forge's current API, sending its status words capitalised.
        self.forge.stop()
        self.forge = FakeForge(legacy=False, walk=Walk(
            unlisted=1.0, stages=(("Queued", 2.0), ("Deploying", 6.0)), end="Finished",
            output=("Deploying...\n", "Building\n", "Done.\n")))
        self.forge.organizations = [("acme", "Acme", [1])]
        self.session.store_token(self.forge.token)
        self.forge.servers = [{"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True}]
        self.forge.sites = {1: [{"id": 11, "server_id": 1, "name": "shop.example.com"}]}
        server = dict(self.forge.servers[0], organization_slug="acme", organization_name="Acme")
        self.session.seed_preferences([server], self.forge.sites[1])
        self.driver = d = WebDriver(self.session, api_url=self.forge.base_url)
        program = Program.attach(self.session, d)
        self.deploy_in_background(d, program, ("Servers", "web_one", "shop.example.com"),
                                  "Deploy shop.example.com on web_one?")
        # The user closes the Deploy Log window while the deployment has only just begun.
        d.wait_window("view=deploy-log")
        d.cmd("DELETE", "/window")
        wait_until(lambda: self.notifications.displayed() == 1, timeout=90, what="the notification")
        # The click shows that deployment's log and result, not a confirmation.
        self.notifications.click_newest()
        d.wait_window("view=deploy-log")
        d.wait_badge("Success", timeout=30)
        d.wait_text("Done.")
        self.assertNotIn("Deploy shop.example.com on web_one?", d.text())
        self.assertIn("Building", d.text())
        self.assertEqual([(n["summary"], n["body"]) for n in self.notifications.received()],
                         [("Deployed shop.example.com", "web_one")])

    def test_mock_deployment_started_here_is_told_once(self):
        d, program = self.start(mock=True)
        d.wait_window("view=settings")
        d.wait_text("Token saved to keyring.")
        d.click(d.find_text("button", "Refresh from Forge"))
        d.wait_text("4 servers, 6 sites cached.")
        d.click(d.find("input[type=checkbox]"))
        wait_until(lambda: "Servers" in program.labels(), what="the servers in the menu")
        self.deploy_in_background(d, program, ("Servers", "Staging EU", "staging.example.com"),
                                  "Deploy staging.example.com on Staging EU?")
        d.wait_window("view=deploy-log")
        d.wait_badge("Failed", timeout=60)
        wait_until(lambda: self.notifications.displayed() == 1, what="the notification")
        time.sleep(3)  # no second one for the same end
        received = self.notifications.received()
        self.assertEqual([(n["summary"], n["body"]) for n in received],
                         [("Deployment of staging.example.com failed", "Staging EU \u00b7 Mock Developer")])

    def test_nothing_is_told_while_the_deploy_log_is_in_front(self):
        d, program = self.start(mock=False)
        program.click("Servers", "web_one", "shop.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy shop.example.com on web_one?")
        d.click(d.find_text("button", "Deploy"))
        # The menu entry brings the open window to the front (no window manager runs here, so a
        # new window does not take the focus by itself).
        program.click("Open Deploy Log...")
        wait_until(lambda: self.deploy_log_has_focus(d), what="the Deploy Log window in front")
        d.wait_badge("Success", timeout=60)
        time.sleep(3)
        self.assertEqual(self.notifications.displayed(), 0)
        self.assertEqual(self.notifications.received(), [])


if __name__ == "__main__":
    unittest.main()
