"""The Deploy Log's history against a fake Forge (current API): a failed deployment's notice and
its "Show Log" button, the history listing it "Failed", "Deploy Again" asking before it deploys,
and the reset of a deployment Forge still shows running long after it began."""

import unittest

from harness import FakeForge, Program, Session, Walk, WebDriver, wait_until

FAILED_LOG = ("Running composer install...\n",
              "\x1b[31mYour requirements could not be resolved.\x1b[0m\n",
              "ERROR: composer install failed with exit code 2\n")


class History(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.notifications = self.session.start_notifications()
        self.forge = FakeForge(legacy=False)
        self.forge.organizations = [("acme", "Acme", [1])]
        self.forge.servers = [{"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True}]
        self.forge.sites = {1: [{"id": 11, "server_id": 1, "name": "shop.example.com"}]}
        self.forge.deployed_before(1, 11, 500)
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.forge.stop()
        self.session.close()

    def start(self):
        self.session.store_token(self.forge.token)
        server = dict(self.forge.servers[0], organization_slug="acme", organization_name="Acme")
        site = dict(self.forge.sites[1][0], organization_slug="acme")
        self.session.seed_preferences([server], [site])
        self.driver = WebDriver(self.session, api_url=self.forge.base_url)
        return self.driver, Program.attach(self.session, self.driver)

    def deploy_log_has_focus(self, d):
        d.wait_window("view=deploy-log")
        return d.script("return document.hasFocus()")

    def test_a_failed_deployments_notice_shows_its_log_and_deploy_again_asks_first(self):
        self.forge.post_walk = Walk(unlisted=0, stages=[("deploying", 2.0)], end="failed", output=FAILED_LOG)
        d, program = self.start()
        program.click("Servers", "web_one", "shop.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy shop.example.com on web_one?")
        d.click(d.find_text("button", "Deploy"))
        program.click("Settings...")
        wait_until(lambda: not self.deploy_log_has_focus(d), what="the Deploy Log window to lose the focus")
        wait_until(lambda: self.notifications.displayed() == 1, timeout=90, what="the notification")

        self.notifications.press("Show Log")
        wait_until(lambda: self.deploy_log_has_focus(d), what="the Deploy Log window in front")
        d.wait_text("ERROR: composer install failed with exit code 2")
        self.assertNotIn("\x1b", d.text())
        # The history lists it first, failed, marked as the deployment the page follows.
        d.wait_text("Following", css="[role=listbox]")
        first = d.text("[role=listbox] [role=option]")
        self.assertIn("Failed", first)
        self.assertIn("0123456", first)
        self.assertIn("Ship it", first)
        self.assertIn("Success", d.text("[role=listbox]"))
        self.session.screenshot("deploy-log-history")

        posts = lambda: [p for m, p in self.forge.request_paths() if m == "POST"]
        self.assertEqual(len(posts()), 1)
        d.click(d.find_text("button", "Deploy Again"))
        d.wait_text("Deploy shop.example.com on web_one?")
        self.assertEqual(len(posts()), 1, "nothing deploys before the confirmation")
        d.click(d.find_text("button", "Deploy"))
        wait_until(lambda: len(posts()) == 2, what="the second deploy")
        # Every request asked for JSON:API.
        accepts = {h.get("Accept") for _, _, h in self.forge.requests}
        self.assertEqual(accepts, {"application/vnd.api+json, application/json;q=0.9"})

    def test_a_deployment_forge_still_shows_running_is_reset_after_asking(self):
        self.forge.script(1, 11, 501, Walk.hold("deploying"))
        d, program = self.start()
        program.click("Open Deploy Log...")
        d.wait_window("view=deploy-log")
        program.click("Servers", "web_one", "shop.example.com")
        # A deployment of the site runs as Forge says: the entry opens on it, without a
        # confirmation, and the page offers the reset.
        d.wait_text("Reset Deployment State", timeout=60)
        d.click(d.find_text("button", "Reset Deployment State"))
        d.wait_text("Reset its state at Forge?")
        self.assertIn("Forge still shows a deployment of shop.example.com running after", d.text())
        self.assertEqual(self.forge.resets, [])
        d.click(d.find_text("button", "Reset"))
        d.wait_text("Forge reset the deployment state of shop.example.com.")
        self.assertEqual(self.forge.resets, [(1, 11)])
        d.wait_text("Cancelled", css="[role=listbox]")


if __name__ == "__main__":
    unittest.main()
