"""The watch of deployments started elsewhere on a large account, within Forge's rate limit shared
with another program: three organizations, 30 servers with shown sites among 900 cached ones, and
a CI job spending 20 requests a minute on the same token throughout. Ten quiet minutes of real
time pass before a deployment starts, so this test runs alone in its CTest entry."""

import time
import unittest

from harness import FakeForge, Program, Session, Walk, wait_until

ORGANIZATIONS = [("acme", "Acme"), ("zeta", "Zeta Labs"), ("side", "Side Project")]
SERVERS_PER_ORGANIZATION = 10
SITES_PER_SERVER = 30  # cached; the menu shows the first SHOWN_PER_SERVER of each server
SHOWN_PER_SERVER = 4
QUIET = 600.0  # seconds without any deployment before the start
SEEN_WITHIN = 60.0


def site_id(server_id, n):
    return server_id * 100 + n


class WatchLargeAccount(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.forge = FakeForge(legacy=False, page_cap=200, rate_limit=60, reset_always=True)
        self.program = None

    def tearDown(self):
        if self.program:
            self.program.kill()
        self.forge.stop()
        self.session.close()

    def large_account(self):
        """Forge's records, every site deployed once long ago, and the preferences a refresh left
        with four sites of every server shown."""
        forge = self.forge
        cached_servers, cached_sites, shown = [], [], []
        for o, (slug, name) in enumerate(ORGANIZATIONS):
            ids = [o * SERVERS_PER_ORGANIZATION + s + 1 for s in range(SERVERS_PER_ORGANIZATION)]
            forge.organizations.append((slug, name, ids))
            for server_id in ids:
                server = {"id": server_id, "name": f"{slug}-web-{server_id:02}",
                          "ip_address": f"192.0.2.{server_id}", "is_ready": True}
                forge.servers.append(server)
                cached_servers.append(dict(server, organization_slug=slug, organization_name=name))
                forge.sites[server_id] = []
                for n in range(1, SITES_PER_SERVER + 1):
                    site = {"id": site_id(server_id, n), "server_id": server_id,
                            "name": f"site{n}.{slug}-{server_id:02}.example.com"}
                    forge.sites[server_id].append(site)
                    forge.deployed_before(server_id, site["id"], 500000 + site["id"])
                    cached_sites.append(dict(site, organization_slug=slug))
                    if n <= SHOWN_PER_SERVER:
                        shown.append(site["id"])
        self.session.seed_preferences(cached_servers, cached_sites, watch=True, shown=shown)

    def test_a_start_after_ten_quiet_minutes_is_followed_within_a_minute_without_a_429(self):
        forge = self.forge
        self.large_account()
        # The other program is at work before this one starts, and all along.
        forge.spend_steadily(20)
        self.session.store_token(forge.token)
        self.program = program = Program(self.session, api_url=forge.base_url)
        self.assertIn("Acme (off)", program.labels()[2], "the three organizations in the menu")

        quiet_until = time.monotonic() + QUIET
        while time.monotonic() < quiet_until:
            self.assertIsNone(program.proc.poll(), f"the program ended: {program.stderr()}")
            time.sleep(min(5.0, max(0.0, quiet_until - time.monotonic())))
        quiet_requests = len(forge.request_paths())

        # A push starts a deployment of a shown site of a server of the second organization.
        server_id, site = 17, site_id(17, 3)
        forge.script(server_id, site, 900001, Walk(unlisted=0, stages=[("queued", 5), ("deploying", 300)]))
        started = time.monotonic()
        try:
            wait_until(lambda: forge.asked_for(server_id, site, 900001), timeout=SEEN_WITHIN + 30,
                       interval=0.25, what="the program to follow the deployment started elsewhere")
        except AssertionError as e:
            raise AssertionError(
                f"{e}; in the {QUIET:.0f} quiet seconds the program sent {quiet_requests} requests; "
                f"429 answers to it: {len(forge.limited_program_requests())}") from None
        seen_after = time.monotonic() - started
        self.assertLessEqual(seen_after, SEEN_WITHIN, "the start is seen within a minute")

        self.assertEqual(forge.limited_program_requests(), [], "Forge never had to refuse the program")
        others = len(forge.requests) - len(forge.request_paths())
        self.assertGreaterEqual(others, 20 * QUIET / 60 * 0.9, "the other program spent its share")


if __name__ == "__main__":
    unittest.main()
