"""Two Forge logins in one tray, through the real Settings page, menu, notices and keyring: a
second account added in Settings, both accounts' servers in the menu, one site of each deployed
and told, then the second account removed with its keyring item."""

import json
import unittest

from harness import FakeForge, Program, Session, Walk, WebDriver, wait_until


class Accounts(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.notifications = self.session.start_notifications()
        self.forge = FakeForge(legacy=False, walk=Walk(
            unlisted=0.5, stages=(("deploying", 3.0),), end="finished",
            output=("Deploying...\n", "Done.\n")))
        # Each login sees its own organization; the first may read its user's name.
        self.forge.token = "sees-everything-unused"
        self.forge.other_tokens = {"ada-token": {"acme"}, "client-token": {"client"}}
        self.forge.user_names = {"ada-token": "Ada Lovelace"}
        self.forge.organizations = [("acme", "Acme", [1]), ("client", "Client Co", [2])]
        self.forge.servers = [{"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True},
                              {"id": 2, "name": "client_web", "ip_address": "192.0.2.2", "is_ready": True}]
        self.forge.sites = {1: [{"id": 11, "server_id": 1, "name": "shop.example.com"}],
                            2: [{"id": 21, "server_id": 2, "name": "client.example.com"}]}
        self.session.store_token("ada-token")
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.forge.stop()
        self.session.close()

    def click_last(self, d, text):
        """The last button reading `text` (a row's button, or the confirmation it opened)."""
        el = d.script("const all = [...document.querySelectorAll('button')]"
                      ".filter(b => b.textContent.trim() === arguments[0]); return all[all.length - 1] || null",
                      text)
        assert el, f"no button {text!r} in: {d.text()!r}"
        d.click(next(iter(el.values())))

    def deploy(self, d, program, server, site):
        program.click("Servers", server, site)
        d.wait_window("view=deploy-log")
        d.wait_text(f"Deploy {site} on {server}?")
        d.click(d.find_text("button", "Deploy"))

    def test_a_second_account_is_added_deployed_told_and_removed(self):
        self.driver = d = WebDriver(self.session, api_url=self.forge.base_url)
        program = Program.attach(self.session, d)
        d.wait_window("view=settings")
        d.wait_text("Token saved to keyring.")
        d.click(d.find_text("button", "Refresh from Forge"))
        d.wait_text("Ada Lovelace")

        d.click(d.find_text("button", "Add Account"))
        d.type(d.find("input[type=password]"), "client-token")
        d.click(d.find_text("button", "Save"))
        # Named after its organization (its token may not read the user's name).
        d.wait_text("Client Co", timeout=60)
        wait_until(lambda: self.session.lookup_token("a2") == "client-token",
                   what="the second token in an item of its own")
        d.wait_text("Token saved to keyring.")
        self.session.screenshot("accounts-settings")

        show_all = d.script("return [...document.querySelectorAll('label')]"
                            ".find(l => l.textContent.includes('Show all sites')).querySelector('input')")
        d.click(next(iter(show_all.values())))
        expected = ["Servers", ["Acme (Ada Lovelace) (off)", "web_one", ["shop.example.com"],
                                "Client Co (Client Co) (off)", "client_web", ["client.example.com"]]]
        wait_until(lambda: program.labels()[1:3] == expected, what=f"both accounts in the menu: {expected}")
        program.click("Servers")
        self.session.screenshot("accounts-menu")

        # One site of each: the first ends while the Deploy Log shows the second, which ends
        # behind the Settings window; both are told, each naming its account.
        self.deploy(d, program, "web_one", "shop.example.com")
        self.deploy(d, program, "client_web", "client.example.com")
        program.click("Settings...")
        wait_until(lambda: self.notifications.displayed() >= 2, timeout=90, what="both notices")
        told = sorted((n["summary"], n["body"]) for n in self.notifications.received())
        self.assertEqual(told, [("Deployed client.example.com", "client_web \u00b7 Client Co"),
                                ("Deployed shop.example.com", "web_one \u00b7 Ada Lovelace")])
        with self.forge.lock:
            requests = list(self.forge.requests)
        for method, path, headers in requests:
            if path.startswith("/api/orgs/client/"):
                self.assertEqual(headers.get("Authorization"), "Bearer client-token", path)
            if path.startswith("/api/orgs/acme/"):
                self.assertEqual(headers.get("Authorization"), "Bearer ada-token", path)
        self.assertIn("POST", [m for m, p, _ in requests if p.startswith("/api/orgs/client/")])
        self.assertIn("POST", [m for m, p, _ in requests if p.startswith("/api/orgs/acme/")])

        # Removing the second account asks first, then takes its item, lists and menu entries.
        d.wait_window("view=settings")
        self.click_last(d, "Remove")
        d.wait_text("Remove Client Co?")
        self.click_last(d, "Remove")
        wait_until(lambda: self.session.lookup_token("a2") is None, what="the second item deleted")
        self.assertEqual(self.session.lookup_token(), "ada-token")
        wait_until(lambda: program.labels()[1:3] == ["Servers", ["web_one", ["shop.example.com"]]],
                   what="the menu of one account")
        def stored():
            with open(self.session.preferences_path) as f:
                return json.load(f)["preferences"]
        wait_until(lambda: [a["key"] for a in stored()["accounts"]] == ["a1"],
                   what="one account in the preferences file")
        self.assertNotIn("client-token", json.dumps(stored()))
        self.assertNotIn("ada-token", program.stdout() + program.stderr())


if __name__ == "__main__":
    unittest.main()
