"""The tray menu of the real program, read and clicked through com.canonical.dbusmenu."""

import json
import os
import unittest

from harness import FakeForge, Program, Session, wait_until

FIXED_TAIL = [
    "---",
    "Open Deploy Log...",
    "Settings...",
    "Check for Updates...",
    "About Quaylight",
    ["Version 0.2.2 (off)", "Tollmere Labs (off)", "---", "Contact Support..."],
    "---",
    "Quit Quaylight",
]


def server(id_, name):
    return {"id": id_, "name": name, "ip_address": None, "is_ready": True}


def site(id_, server_id, name):
    return {"id": id_, "server_id": server_id, "name": name, "deployment_status": None,
            "repository": None, "repository_branch": None}


def write_preferences(session, prefs):
    os.makedirs(os.path.dirname(session.preferences_path), exist_ok=True)
    with open(session.preferences_path, "w") as f:
        json.dump({"preferences": prefs}, f)


class MenuStates(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.forge = FakeForge()
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.kill()
        self.forge.stop()
        self.session.close()

    def start(self):
        self.program = Program(self.session, api_url=self.forge.base_url)
        return self.program

    def test_first_start_asks_for_a_token(self):
        program = self.start()
        self.assertEqual(program.labels(), ["Quaylight (off)", "Add API token in Settings... (off)", *FIXED_TAIL])
        self.session.screenshot("menu-first-start")
        self.assertEqual(program.quit(), 0)
        self.assertEqual(self.forge.requests, [], "start-up must not reach Forge")
        # The store is written once more at an orderly exit, even when nothing changed.
        with open(self.session.preferences_path) as f:
            self.assertEqual(json.load(f), {})

    def test_token_without_servers(self):
        self.session.store_token(self.forge.token)
        program = self.start()
        self.assertEqual(program.labels(), ["Quaylight (off)", "No servers found (off)", *FIXED_TAIL])

    def test_servers_without_selected_sites(self):
        self.session.store_token(self.forge.token)
        write_preferences(self.session, {
            "selectAll": False, "selectedSiteIds": [999],
            "cachedServers": [server(1, "web-1")], "cachedSites": [site(10, 1, "shop.example.com")],
        })
        program = self.start()
        self.assertEqual(program.labels(), ["Quaylight (off)", "No sites selected (off)", *FIXED_TAIL])

    def test_stored_servers_and_sites_without_any_request(self):
        self.session.store_token(self.forge.token)
        write_preferences(self.session, {
            "selectAll": True, "selectedSiteIds": [],
            "cachedServers": [server(7, "web_seven"), server(3, "db-three"), server(5, "empty")],
            "cachedSites": [site(30, 3, "my_site.example.com"), site(31, 3, "b.example.com"),
                            site(70, 7, "a.example.com"), site(99, 42, "orphan.example.com")],
        })
        program = self.start()
        self.assertEqual(program.labels(), [
            "Quaylight (off)",
            "Servers", [
                "web_seven", ["a.example.com"],
                "db-three", ["my_site.example.com", "b.example.com"],
            ],
            *FIXED_TAIL,
        ])
        self.session.screenshot("menu-servers")
        self.assertEqual(self.forge.requests, [], "the menu comes from the stored lists alone")

    def test_disabled_entries_do_nothing_and_quit_exits_zero(self):
        program = self.start()
        program.click("Quaylight")
        program.click("Add API token in Settings...")
        self.assertIsNone(program.proc.poll())
        self.assertEqual(program.quit(), 0)


if __name__ == "__main__":
    unittest.main()
