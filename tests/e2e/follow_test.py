"""Following a deployment that lives by the clock as on Forge: it stays out of the site's history
for a while (the previous one still first), waits queued without output, deploys, then ends; and
Forge's rate limit may answer 429 in the middle. The Deploy Log page is read as a user sees it."""

import time
import unittest

from harness import FakeForge, Program, Session, Walk, WebDriver, wait_until

FINAL = ("Success", "Failed", "Cancelled")
SERVER = {"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True}
SITE = {"id": 11, "server_id": 1, "name": "shop.example.com"}


class Follow(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.forge = None
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        if self.forge:
            self.forge.stop()
        self.session.close()

    def deploy(self, forge):
        """Starts the program with the site cached and shown, chooses it and confirms."""
        self.forge = forge
        forge.servers = [SERVER]
        forge.sites = {1: [SITE]}
        server = dict(SERVER)
        if not forge.legacy:
            forge.organizations = [("acme", "Acme", [1])]
            server.update(organization_slug="acme", organization_name="Acme")
        self.session.seed_preferences([server], [SITE])
        self.session.store_token(forge.token)
        self.driver = d = WebDriver(self.session, api_url=forge.base_url)
        program = Program.attach(self.session, d)
        program.click("Servers", "web_one", "shop.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy shop.example.com on web_one?")
        d.click(d.find_text("button", "Deploy"))
        return d

    def watch(self, d, until, timeout=90):
        """Samples what the page shows (badge, log, wait notice) until `until(sample)` holds;
        every sample carries the time it was read."""
        samples = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = d.script("""
                const text = (id) => document.querySelector(`[data-testid=${id}]`)?.textContent ?? '';
                return [text('badge'), text('log'), text('wait-notice')];""")
            sample = {"at": time.monotonic(), "badge": shown[0], "log": shown[1], "notice": shown[2]}
            samples.append(sample)
            if until(sample):
                return samples
            time.sleep(0.25)
        raise AssertionError(f"timed out; last shown: {samples[-1] if samples else None!r}")

    def assert_never_shown(self, samples, *texts):
        for sample in samples:
            for text in texts:
                self.assertNotIn(text, sample["log"] + sample["notice"], sample)

    def late_start(self, legacy):
        walk = Walk(unlisted=4, stages=[("queued", 4), ("deploying", 4)])
        d = self.deploy(FakeForge(legacy=legacy, walk=walk))
        samples = self.watch(d, lambda s: s["badge"] in FINAL)
        ends = self.forge.ends_at(1, 11)
        starts = ends - 4

        self.assertEqual(samples[-1]["badge"], "Success")
        self.assertGreaterEqual(samples[-1]["at"], ends, "Success only after Forge finished")
        for sample in samples[:-1]:
            self.assertEqual(sample["badge"], "Deploying...", sample)
        waiting = [s for s in samples if s["at"] < starts]
        self.assertTrue(waiting)
        for sample in waiting:
            self.assertEqual(sample["log"], "Deployment started, waiting for output...", sample)
        self.assert_never_shown(samples, "The previous deployment.", "Failed to fetch log")
        self.assertIn("Building", samples[-1]["log"])
        self.assertIn("Done.", samples[-1]["log"])
        return d

    def test_late_start_on_the_current_api_ends_only_after_it_finished(self):
        d = self.late_start(legacy=False)
        self.assertIn("0123456 - Ada - Ship it", d.text())
        # The deployment created by the POST is followed by its id, never through the history:
        # the history is read once, before the POST, for the newest deployment then.
        # The page's own list of the site's last ten deployments is not the follower's.
        page_history = "/api/orgs/acme/servers/1/sites/11/deployments?sort=-created_at&page%5Bsize%5D=10"
        requests = [r for r in self.forge.request_paths() if r[1] != page_history]
        post = requests.index(("POST", "/api/orgs/acme/servers/1/sites/11/deployments"))
        self.assertEqual([p for m, p in requests[:post] if "/deployments" in p],
                         ["/api/orgs/acme/servers/1/sites/11/deployments?sort=-created_at&page%5Bsize%5D=1"])
        paths = [p for m, p in requests[post + 1:] if m == "GET" and "/deployments" in p]
        self.assertTrue(paths)
        for path in paths:
            self.assertTrue(path.startswith("/api/orgs/acme/servers/1/sites/11/deployments/78"), path)

    def test_late_start_on_a_legacy_base_ignores_the_previous_deployment(self):
        self.late_start(legacy=True)

    def test_cancelled_deployment_ends_in_cancelled(self):
        walk = Walk(unlisted=1, stages=[("queued", 2), ("deploying", 3)], end="cancelled")
        d = self.deploy(FakeForge(legacy=False, walk=walk))
        samples = self.watch(d, lambda s: s["badge"] in FINAL)
        self.assertEqual(samples[-1]["badge"], "Cancelled")
        self.assertGreaterEqual(samples[-1]["at"], self.forge.ends_at(1, 11))
        self.assertIn("Building", samples[-1]["log"])
        time.sleep(4)  # polling has ended: nothing more is asked
        asked = len(self.forge.request_paths())
        time.sleep(3)
        self.assertEqual(len(self.forge.request_paths()), asked)

    def test_rate_limited_follow_keeps_its_log_and_ends_correctly(self):
        walk = Walk(unlisted=0, stages=[("queued", 1), ("deploying", 18)])
        d = self.deploy(FakeForge(legacy=False, walk=walk, rate_limit=60))
        before = self.watch(d, lambda s: "Deploying..." in s["log"])
        # The same token, used elsewhere, spends the rest of Forge's minute.
        self.forge.spend(window_left=10)
        limited = self.watch(d, lambda s: s["notice"].startswith("Forge asked to wait "))
        self.assertRegex(limited[-1]["notice"], r"^Forge asked to wait (10|[1-9]) s before the next check\.$")
        self.assertIn("Deploying...", limited[-1]["log"], "the log stays while Forge asks to wait")
        self.assertEqual(limited[-1]["badge"], "Deploying...")
        rest = self.watch(d, lambda s: s["badge"] in FINAL)
        self.assertEqual(rest[-1]["badge"], "Success")
        self.assertIn("Done.", rest[-1]["log"])
        self.assertEqual(rest[-1]["notice"], "")
        self.assertGreaterEqual(self.forge.limited, 1)
        self.assert_never_shown(before + limited + rest, "429", "Too Many", "Failed to fetch log")
        for sample in limited + rest:
            self.assertIn("Deploying...", sample["log"], sample)


if __name__ == "__main__":
    unittest.main()
