"""Whole flows through the real pages, driven by WebKitWebDriver, with the tray menu clicked
over dbusmenu as a tray host would."""

import json
import os
import time
import unittest

from harness import FakeForge, Program, Session, WebDriver, wait_until


class Flows(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.forge = FakeForge()
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.forge.stop()
        self.session.close()

    def start(self, mock, token="stored"):
        # The menu lists servers only while a token is stored, in mock mode too.
        if token:
            self.session.store_token(self.forge.token)
        self.driver = WebDriver(self.session, mock=mock, api_url=self.forge.base_url)
        self.program = Program.attach(self.session, self.driver)
        return self.driver, self.program

    def refresh_from_settings(self, d):
        d.wait_window("view=settings")
        # The accounts are listed first (mock mode has two).
        d.wait_text("Token saved to keyring.")
        d.click(d.find_text("button", "Refresh from Forge"))

    def deploy_until(self, d, site, server, badge):
        d.wait_window("view=deploy-log")
        d.wait_text(f"Deploy {site} on {server}?")
        d.click(d.find_text("button", "Deploy"))
        d.wait_badge(badge, timeout=60)

    def test_mock_refresh_menu_and_deploy(self):
        d, program = self.start(mock=True)
        self.refresh_from_settings(d)
        d.wait_text("4 servers, 6 sites cached.")
        self.session.screenshot("settings-after-refresh")
        # Nothing is selected yet: the menu says so.
        wait_until(lambda: "No sites selected (off)" in program.labels(), what="the menu to follow the refresh")

        d.click(d.find("input[type=checkbox]"))  # "Show all sites in tray menu"
        wait_until(lambda: "Servers" in program.labels(), what="the servers in the menu")
        # Mock mode has two accounts: the mock's own (named after its user), and a client's with
        # one organization.
        self.assertEqual(program.labels()[1:3], ["Servers", [
            "Mock Developer (off)",
            "Production US", ["api.example.com", "app.example.com"],
            "Staging EU", ["staging.example.com"],
            "Client Co (Client Co) (off)",
            "client-web", ["shop.client.test", "admin.client.test"],
            "client-worker", ["jobs.client.test"]]])

        program.click("Servers", "Production US", "api.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy api.example.com on Production US?")
        self.session.screenshot("deploy-log-confirm")
        d.click(d.find_text("button", "Deploy"))
        d.wait_text("Pulling latest changes...", timeout=20)
        d.wait_text("Running composer install...", timeout=20)
        d.wait_badge("Success", timeout=60)
        self.assertIn("Deploy complete.", d.text())
        self.assertIn("abc1234 - Developer - Fix bug", d.text())
        self.session.screenshot("deploy-log-success")

    def test_legacy_base_token_refresh_selection_and_deploy(self):
        d, program = self.start(mock=False, token=None)
        self.forge.servers = [{"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True, "provider": "ocean2"},
                              {"id": 2, "name": "db", "ip_address": None, "is_ready": False}]
        self.forge.sites = {1: [{"id": 11, "server_id": 1, "name": "shop_front.example.com", "repository": "org/shop",
                                 "repository_branch": "main", "deployment_status": None, "aliases": []}],
                            2: [{"id": 21, "server_id": 2, "name": "admin.example.com", "repository": None,
                                 "repository_branch": None, "deployment_status": "deployed"}]}
        d.wait_window("view=settings")
        d.type(d.find("input[type=password]"), self.forge.token)
        d.click(d.find_text("button", "Save"))
        d.wait_text("Token saved to keyring.")
        d.wait_text("2 servers, 2 sites cached.")
        self.assertEqual(self.session.lookup_token(), self.forge.token)
        wait_until(lambda: "No sites selected (off)" in program.labels(), what="the menu after the refresh")

        # Pick one site: the menu follows, with the underscore shown literally.
        # The row's label, clicked in the page (the check box is drawn by the page, and the
        # driver refuses the row below the window's fold).
        d.script("[...document.querySelectorAll('label')]"
                 ".find(l => l.offsetParent !== null && l.textContent.includes('shop_front.example.com'))"
                 ".click(); return null")
        wait_until(lambda: program.labels()[1:3] == ["Servers", ["web_one", ["shop_front.example.com"]]],
                   what="the menu to show the picked site")

        def stored_preferences():
            try:
                with open(self.session.preferences_path) as f:
                    return f.read()
            except FileNotFoundError:
                return None

        stored = wait_until(lambda: (t := stored_preferences()) and '"selectedSiteIds": [\n      11' in t and t,
                            what="the selection in the preferences file")
        self.assertNotIn(self.forge.token, stored)
        self.assertEqual(json.loads(stored)["preferences"]["selectedSiteIds"], [11])

        program.click("Servers", "web_one", "shop_front.example.com")
        self.deploy_until(d, "shop_front.example.com", "web_one", "Success")
        self.assertIn("Building", d.text())
        self.assertNotIn("\x1b", d.text())
        self.assertIn("0123456 - Ada - Ship it", d.text())
        paths = self.forge.request_paths()
        self.assertIn(("POST", "/api/v1/servers/1/sites/11/deployment/deploy"), paths)
        self.assertIn(("GET", "/api/v1/servers/1/sites/11/deployment-history"), paths)
        self.assertNotIn(self.forge.token, program.stdout() + program.stderr())

    def test_current_api_two_organizations_paged_refresh_menu_and_deploy(self):
        # Forge's current API, one item per page: every list needs its cursors followed.
        self.forge.stop()
        self.forge = FakeForge(legacy=False, page_cap=1)
        self.forge.organizations = [("acme-co", "Acme Co", [1, 2]), ("side", "Side Project", [3])]
        self.forge.servers = [{"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True},
                              {"id": 2, "name": "db", "ip_address": None, "is_ready": False},
                              {"id": 3, "name": "edge", "ip_address": "192.0.2.3", "is_ready": True}]
        self.forge.sites = {1: [{"id": 11, "server_id": 1, "name": "shop.example.com", "repository": "acme/shop",
                                 "repository_branch": "main", "deployment_status": None},
                                {"id": 12, "server_id": 1, "name": "blog.example.com"}],
                            2: [{"id": 21, "server_id": 2, "name": "admin.example.com", "deployment_status": "Deploying"}],
                            3: [{"id": 31, "server_id": 3, "name": "edge.example.com"}]}
        d, program = self.start(mock=False, token=None)
        d.wait_window("view=settings")
        d.type(d.find("input[type=password]"), self.forge.token)
        d.click(d.find_text("button", "Save"))
        d.wait_text("Token saved to keyring.")
        d.wait_text("3 servers, 4 sites cached.")

        with open(self.session.preferences_path) as f:
            cached = json.load(f)["preferences"]["cachedServers"]
        self.assertEqual([(s["id"], s["organization_slug"], s["organization_name"]) for s in cached],
                         [(1, "acme-co", "Acme Co"), (2, "acme-co", "Acme Co"), (3, "side", "Side Project")])

        # Every site shown: each organization's name heads its servers, in Forge's order.
        d.click(d.find("input[type=checkbox]"))  # "Show all sites in tray menu"
        wait_until(lambda: "Servers" in program.labels(), what="the servers in the menu")
        self.assertEqual(program.labels()[1:3], ["Servers", [
            "Acme Co (off)",
            "web_one", ["shop.example.com", "blog.example.com"],
            "db", ["admin.example.com"],
            "Side Project (off)",
            "edge", ["edge.example.com"]]])

        program.click("Servers", "edge", "edge.example.com")
        self.deploy_until(d, "edge.example.com", "edge", "Success")
        self.assertIn("Building", d.text())
        self.assertNotIn("\x1b", d.text())
        self.assertIn("0123456 - Ada - Ship it", d.text())
        paths = self.forge.request_paths()
        self.assertIn(("GET", "/api/orgs?page%5Bsize%5D=200&page%5Bcursor%5D=c1"), paths)
        self.assertIn(("GET", "/api/orgs/acme-co/servers?page%5Bsize%5D=200&page%5Bcursor%5D=c1"), paths)
        self.assertIn(("POST", "/api/orgs/side/servers/3/sites/31/deployments"), paths)
        self.assertIn(("GET", "/api/orgs/side/servers/3/sites/31/deployments/77/log"), paths)
        self.assertFalse([p for _, p in paths if p.startswith("/api/v1")])
        self.assertNotIn(self.forge.token, program.stdout() + program.stderr())

    def test_second_choice_while_polling_and_reopening_windows(self):
        d, program = self.start(mock=True)
        self.refresh_from_settings(d)
        d.wait_text("4 servers, 6 sites cached.")
        d.click(d.find("input[type=checkbox]"))
        wait_until(lambda: "Servers" in program.labels(), what="the servers in the menu")

        program.click("Servers", "Production US", "api.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy api.example.com on Production US?")
        d.click(d.find_text("button", "Deploy"))
        d.wait_text("Pulling latest changes...", timeout=20)

        # A second choice while the first deployment is followed: polling stops, a new
        # confirmation replaces it, and the request stays pending natively.
        program.click("Servers", "Staging EU", "staging.example.com")
        d.wait_text("Deploy staging.example.com on Staging EU?")
        time.sleep(2.5)
        self.assertNotIn("Pulling latest changes...", d.text())
        self.assertEqual(len(d.handles()), 2, "one window per label")

        # Closing the Deploy Log and opening it again from the menu asks again for the pending one.
        d.cmd("DELETE", "/window")
        wait_until(lambda: len(d.handles()) == 1, what="the window to close")
        self.assertIsNone(program.proc.poll(), "closing a window keeps the tray program running")
        program.click("Open Deploy Log...")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy staging.example.com on Staging EU?")
        d.click(d.find_text("button", "Deploy"))
        d.wait_badge("Failed", timeout=60)
        self.assertIn("ERROR: FPM restart failed with exit code 1", d.text())
        self.session.screenshot("deploy-log-failed")

        # Choosing "Settings..." again shows the open window instead of a second one.
        program.click("Settings...")
        time.sleep(1)
        self.assertEqual(len(d.handles()), 2)


if __name__ == "__main__":
    unittest.main()
