"""The real program against hard stops and hostile pages: a SIGKILL during a burst of
preference changes never leaves a broken preferences file, the token never leaks, the pages
cannot leave the program's own scheme, and automation needs its explicit flag."""

import json
import os
import random
import signal
import time
import unittest

from harness import FakeForge, Program, Session, WebDriver, wait_until

BURST = """
const done = arguments[arguments.length - 1];
const post = (command, args) => window.webkit.messageHandlers.quaylight.postMessage({kind: "invoke", command, args});
(async () => {
  for (let i = 0; ; ++i) {
    try {
      await post("set_selected_sites", {siteIds: i % 2 ? [1001, 1002] : [2001]});
      await post("set_select_all", {selectAll: i % 3 === 0});
    } catch (e) { break; }
    // Pauses around the store's 100 ms write delay, so the kill lands before, during and
    // after writes.
    await new Promise(r => setTimeout(r, Math.random() * 160));
    if (i === 3) done(i);
  }
})();
"""


class Hardening(unittest.TestCase):
    def setUp(self):
        self.session = Session()
        self.forge = FakeForge()
        self.session.store_token(self.forge.token)
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        self.forge.stop()
        self.session.close()

    def start(self, mock=True):
        self.driver = WebDriver(self.session, mock=mock, api_url=self.forge.base_url)
        self.program = Program.attach(self.session, self.driver)
        self.driver.wait_window("view=settings")
        return self.driver, self.program

    def test_sigkill_during_a_burst_of_preference_changes(self):
        rng = random.Random(7)
        for round_ in range(4):
            d, program = self.start()
            if round_ == 0:
                d.wait_text("Token saved to keyring.")
                d.click(d.find_text("button", "Refresh from Forge"))
                d.wait_text("4 servers, 6 sites cached.")
                wait_until(lambda: os.path.exists(self.session.preferences_path), what="the first write")
            d.async_script(BURST)  # returns after a few changes; the page keeps changing after that
            time.sleep(rng.uniform(0.2, 1.5))
            os.kill(program.proc.pid, signal.SIGKILL)
            program.proc.wait()
            self.driver.close()
            self.driver = None

            with open(self.session.preferences_path) as f:
                text = f.read()
            prefs = json.loads(text)["preferences"]  # parses, and holds a complete record
            self.assertEqual(sorted(prefs), ["accounts", "cachedServers", "cachedSites", "selectAll",
                                             "selectedSiteIds", "watch_deployments"])
            self.assertIn(prefs["selectedSiteIds"], ([], [1001, 1002], [2001]))
            self.assertEqual(len(prefs["cachedServers"]), 4)  # the two mock accounts' servers
            self.assertNotIn(self.forge.token, text)

    def test_pages_stay_on_the_program_scheme(self):
        d, program = self.start(mock=False)
        target = self.forge.base_url + "/navigation-probe"
        d.script("window.location.href = arguments[0]", target)
        d.script("window.open(arguments[0]); return null", target + "-popup")
        d.script("const a = document.createElement('a'); a.href = arguments[0]; a.target = '_blank';"
                 "document.body.appendChild(a); a.click(); return null", target + "-link")
        time.sleep(1.5)
        self.assertTrue(d.url().startswith("quaylight://"), d.url())
        self.assertEqual(len(d.handles()), 1)
        self.assertFalse([p for _, p in self.forge.request_paths() if "probe" in p])
        # The page still works after the refused attempts.
        d.wait_text("Token saved to keyring.")
        d.click(d.find_text("button", "Refresh from Forge"))
        d.wait_text("0 servers, 0 sites cached.")
        self.assertNotIn(self.forge.token, program.stdout() + program.stderr())

    def test_automation_needs_the_explicit_flag(self):
        with self.assertRaises(Exception):
            self.driver = WebDriver(self.session, mock=True, program_args=(), session_timeout=20)


if __name__ == "__main__":
    unittest.main()
