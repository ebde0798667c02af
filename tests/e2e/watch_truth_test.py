"""Every end of a followed deployment is told as it happened, read as a user meets it: the
notifications the session's notification service (dunst) received and the tray item a tray host
reads over D-Bus. The fake Forge's site histories are scripted step by step, each step taken once
the program has seen the one before."""

import time
import unittest

from harness import FakeForge, Program, Session, Walk, WebDriver, wait_until

IDLE = "quaylight-tray-symbolic"
DEPLOYING = "quaylight-tray-deploying-symbolic"
FAILED = "quaylight-tray-failed-symbolic"
FAILED_MARK = "dialog-error-symbolic"
# Forge's records, and the same as an earlier refresh cached them (with their organization).
SERVER = {"id": 1, "name": "web_one", "ip_address": "192.0.2.1", "is_ready": True}
SHOP = {"id": 11, "server_id": 1, "name": "shop.example.com"}
BLOG = {"id": 12, "server_id": 1, "name": "blog.example.com"}
ACME = {"organization_slug": "acme", "organization_name": "Acme"}


class WatchTruth(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.notifications = self.session.start_notifications()
        self.forge = FakeForge(legacy=False)
        self.forge.organizations = [("acme", "Acme", [1])]
        self.forge.servers = [SERVER]
        self.forge.sites = {1: [SHOP, BLOG]}
        # Each site was deployed once, long ago.
        self.forge.deployed_before(1, 11, 1001)
        self.forge.deployed_before(1, 12, 1002)
        self.session.store_token(self.forge.token)
        self.program = None
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        elif self.program:
            self.program.kill()
        self.forge.stop()
        self.session.close()

    def seed(self, watch):
        self.session.seed_preferences([dict(SERVER, **ACME)],
                                      [dict(site, organization_slug="acme") for site in (SHOP, BLOG)],
                                      watch=watch)

    def look(self):
        item = self.program.status_item()
        return {k: item.get(k) for k in ("IconName", "AttentionIconName", "Status", "Title")}

    def wait_look(self, timeout=60, **expected):
        seen = [None]

        def matches():
            seen[0] = self.look()
            return all(seen[0][k] == v for k, v in expected.items())
        try:
            wait_until(matches, timeout=timeout, what=f"the tray item to show {expected}")
        except AssertionError as e:
            raise AssertionError(f"{e}; it showed {seen[0]}") from None

    def mark(self, site):
        return self.program.find("Servers", "web_one", site["name"])["icon"]

    def told(self):
        return [(n["summary"], n["body"]) for n in self.notifications.received()]

    def test_two_pushes_in_a_row_are_both_followed_and_the_second_failure_told(self):
        forge = self.forge
        self.seed(watch=True)
        self.program = Program(self.session, api_url=forge.base_url)
        wait_until(lambda: forge.served_newest(1, 11, 1001), what="the watch's first look at the site")

        # A push starts D1 elsewhere; the watch sees it and the program follows it.
        forge.script(1, 11, 1101, Walk.hold("deploying"))
        wait_until(lambda: forge.asked_for(1, 11, 1101), timeout=90, what="the program to follow D1 (1101)")
        self.wait_look(IconName=DEPLOYING, Title="Deploying shop.example.com")

        # A second push while D1 deploys: Forge queues D2, now the site's latest deployment, and
        # the watch reads it so. D1 still deploys when the program asks for it once more after
        # that read, so the program took D2 in while it followed D1.
        forge.script(1, 11, 1102, Walk.hold("queued"))
        wait_until(lambda: forge.served_newest(1, 11, 1102), timeout=90,
                   what="the watch to read D2 (1102) queued as the site's latest deployment")
        seen_d2 = len(forge.request_paths())
        wait_until(lambda: forge.asked_for(1, 11, 1101, since=seen_d2), timeout=60,
                   what="the program to ask for D1 once more")

        # D1 finishes and Forge starts D2, which fails after a while.
        forge.script(1, 11, 1101, Walk.ended("finished"))
        forge.script(1, 11, 1102, Walk(unlisted=0, stages=[("deploying", 10)], end="failed",
                                       output=("Deploying...\n", "Migrating\n", "ERROR: migration failed\n")))
        wait_until(lambda: self.notifications.displayed() >= 1, timeout=60, what="the end of D1 told")
        wait_until(lambda: forge.asked_for(1, 11, 1102), timeout=90,
                   what="the program to ask Forge for D2 (1102), queued behind D1 and started after it")
        wait_until(lambda: self.notifications.displayed() == 2, timeout=90, what="the failure of D2 told")
        self.wait_look(Status="NeedsAttention", AttentionIconName=FAILED,
                       Title="Deployment of shop.example.com failed")
        self.assertEqual(self.mark(SHOP), FAILED_MARK)
        self.assertCountEqual(self.told(), [("Deployed shop.example.com", "web_one"),
                                             ("Deployment of shop.example.com failed", "web_one")])

    def test_a_failure_behind_the_deploy_log_of_another_site_is_told_and_stays_marked(self):
        forge = self.forge
        # Deployments the program starts deploy until the test ends them.
        forge.post_walk = Walk.hold("deploying")
        self.seed(watch=None)
        self.driver = d = WebDriver(self.session, api_url=forge.base_url)
        self.program = program = Program.attach(self.session, d)

        # shop is deployed from the Deploy Log.
        program.click("Servers", "web_one", "shop.example.com")
        d.wait_window("view=deploy-log")
        d.wait_text("Deploy shop.example.com on web_one?")
        d.click(d.find_text("button", "Deploy"))
        wait_until(lambda: forge.newest(1, 11) != 1001, what="the deploy of shop at Forge")
        shop_id = forge.newest(1, 11)
        wait_until(lambda: forge.asked_for(1, 11, shop_id), what="the program to follow shop's deployment")
        self.wait_look(IconName=DEPLOYING, Title="Deploying shop.example.com")

        # blog is chosen in the menu: the Deploy Log asks to deploy blog and is the active window.
        program.click("Servers", "web_one", "blog.example.com")
        d.wait_text("Deploy blog.example.com on web_one?")
        program.click("Open Deploy Log...")
        wait_until(lambda: d.script("return document.hasFocus()"), what="the Deploy Log window in front")

        # shop fails behind it: the Deploy Log in front shows another site, so this end is told
        # and shop stays marked until its log is opened.
        failed_at = len(forge.request_paths())
        forge.script(1, 11, shop_id, Walk.ended("failed"))
        wait_until(lambda: forge.asked_for(1, 11, shop_id, since=failed_at), timeout=60,
                   what="the program to read shop's deployment after it failed")
        wait_until(lambda: self.notifications.displayed() == 1, timeout=60,
                   what="the failure of shop told while blog's Deploy Log is in front")
        self.wait_look(Status="NeedsAttention", AttentionIconName=FAILED,
                       Title="Deployment of shop.example.com failed")
        self.assertEqual(self.mark(SHOP), FAILED_MARK)
        self.assertTrue(d.script("return document.hasFocus()"), "the Deploy Log stays in front")
        d.wait_text("Deploy blog.example.com on web_one?")

        # blog is deployed from that window and ends there, in front: the user saw it end, so
        # it is not told; shop's failure still waits to be seen.
        d.click(d.find_text("button", "Deploy"))
        wait_until(lambda: forge.newest(1, 12) != 1002, what="the deploy of blog at Forge")
        blog_id = forge.newest(1, 12)
        wait_until(lambda: forge.asked_for(1, 12, blog_id), what="the program to follow blog's deployment")
        forge.script(1, 12, blog_id, Walk.ended("finished"))
        d.wait_badge("Success", timeout=60)
        self.assertTrue(d.script("return document.hasFocus()"), "the Deploy Log stays in front")
        time.sleep(3)  # a notice of blog's end would have been shown by now
        self.assertEqual(self.notifications.displayed(), 1)
        self.wait_look(Status="NeedsAttention", Title="Deployment of shop.example.com failed")
        self.assertEqual(self.mark(SHOP), FAILED_MARK)
        self.assertIsNone(self.mark(BLOG))
        self.assertEqual(self.told(), [("Deployment of shop.example.com failed", "web_one")])


if __name__ == "__main__":
    unittest.main()
