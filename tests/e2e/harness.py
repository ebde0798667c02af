"""End-to-end harness: the real program under Xvfb, in a private D-Bus session with an unlocked
gnome-keyring, fresh XDG folders, against a fake Forge server on 127.0.0.1.

The tray menu is read and clicked through com.canonical.dbusmenu exactly as a desktop's tray
host does; the pages are driven through WebKitWebDriver when a test needs them.
"""

import json
import math
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUAYLIGHT_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PROGRAM = os.environ.get("QUAYLIGHT_PROGRAM", os.path.join(SOURCE_DIR, "build", "src", "app", "quaylight"))
ARTIFACTS = os.environ.get("QUAYLIGHT_E2E_ARTIFACTS", os.path.join(tempfile.gettempdir(), "quaylight-e2e"))


def wait_until(predicate, timeout=60.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last value: {last!r})")


# ---------------------------------------------------------------------------------------------
# Fake Forge
# ---------------------------------------------------------------------------------------------

class Walk:
    """How a deployment lives on after the POST that created it, timed from that POST, as on
    Forge: for `unlisted` seconds the site's history still shows the previous deployment first;
    then each (status word, seconds) of `stages` in turn, then `end`. Its output is there only
    once it deploys, a line more for each equal share of the deploying time, whole at the end."""

    def __init__(self, unlisted=3.0, stages=(("queued", 3.0), ("deploying", 4.0)), end="finished",
                 output=("Deploying...\n", "\x1b[32mBuilding\x1b[0m\n", "Done.\n")):
        self.unlisted, self.stages, self.end, self.output = unlisted, list(stages), end, list(output)
        self.ends_after = sum(seconds for _, seconds in self.stages)

    def at(self, elapsed):
        """(status, output) `elapsed` seconds after the POST."""
        # Forge has been seen sending its words capitalised: a stage's word is kept as given.
        total = sum(seconds for word, seconds in self.stages if word.lower() == "deploying")
        done = 0.0
        for word, seconds in self.stages:
            if elapsed < seconds:
                if word.lower() != "deploying":
                    return word, None
                lines = min(len(self.output), 1 + int((done + elapsed) * len(self.output) / total))
                return word, "".join(self.output[:lines])
            if word.lower() == "deploying":
                done += seconds
            elapsed -= seconds
        return self.end, "".join(self.output)

    @classmethod
    def hold(cls, word, **kw):
        """A deployment that stays `word` ("queued", "deploying") until a test changes it."""
        return cls(unlisted=0, stages=[(word, math.inf)], **kw)

    @classmethod
    def ended(cls, word="finished", **kw):
        """A deployment that has ended: `word` from the start, its whole output there."""
        return cls(unlisted=0, stages=[], end=word, **kw)


# The User-Agent of "another program" using the same token (FakeForge.spend_steadily): its
# requests count against the token's rate limit but are not the program's.
OTHER_CLIENT = "another-program/1.0"


class FakeForge:
    """A scripted Forge API on 127.0.0.1. Every request is recorded as (method, path, headers).

    `servers` and `sites` (server id -> list of sites) are given in the legacy record shape. With
    legacy=True the fake answers the legacy paths under /api/v1; otherwise it speaks the current
    API under /api: `organizations` is a list of (slug, name, [server ids]) in Forge's order,
    records are JSON:API resources with string ids, and lists are cursor-paged with at most
    `page_cap` items per page.

    A deployment ends after a fixed number of log requests, unless `walk` (a Walk) makes it live
    by the clock as on Forge: then deployment 77 is the previous one, finished, and every POST
    creates deployment 78 afresh (start_elsewhere does the same behind the program's back); the
    site lists of an organization or a server then answer include=latestDeployment with it.
    `rate_limit` (requests per minute per token, as Forge counts
    them in a window of 60 s from its first request) answers 429 with Retry-After beyond it, and
    every answer carries X-RateLimit-Limit and X-RateLimit-Remaining (and X-RateLimit-Reset, the
    Unix time the window ends: on a 429, or on every answer with reset_always=True); `spend`
    uses up the budget as another client of the same token would, `spend_steadily` keeps such a
    client spending requests at a pace.

    On the current API a site may have a scripted history instead (`script`, `deployed_before`):
    deployments with ids of the test's choosing, newest first, each living by a Walk of its own
    from the moment the test scripted it, listed once its `unlisted` time has passed. A POST to
    such a site adds the account's next id, held queued (`post_walk` to change that). Its
    deployments are served by every read: the site's list, the deployment and its log, the site
    lists with include=latestDeployment and the server's recent deployments (GET
    /orgs/{o}/servers/{s}/deployments, newest first, each naming its site; with
    server_deployments=False it answers 404). `served_newest` tells whether a list answer has
    shown a deployment as its site's newest, `asked_for` whether the program asked for that
    deployment or its log."""

    def __init__(self, token="e2e-token", legacy=True, page_cap=30, walk=None, rate_limit=None,
                 reset_always=False, server_deployments=True):
        self.token = token
        # Further logins on the current API: token -> the slugs of the organizations it sees
        # (`token` sees them all); GET /me answers the names in `user_names`, else 403.
        self.other_tokens = {}
        self.user_names = {}
        self.legacy = legacy
        self.page_cap = page_cap
        self.organizations = []
        self.servers = []
        self.sites = {}  # server id -> list of sites
        self.log_stages = ["Deploying...\n", "Deploying...\n\x1b[32mBuilding\x1b[0m\n",
                           "Deploying...\nBuilding\nDone.\n"]
        self.polls = {}
        self.requests = []
        self.lock = threading.Lock()
        self.walk = walk
        self.posted = {}  # (server id, site id) -> time of the POST, with a walk
        self.rate_limit = rate_limit
        self.window = (0.0, 0)  # (start, requests counted) of the token's rate-limit window
        self.limited = 0  # 429 answers
        self.limited_requests = []  # (method, path, headers) of each request answered 429
        self.reset_always = reset_always
        self.server_deployments = server_deployments
        self.scripted = {}  # (server id, site id) -> deployments, newest first
        self.resets = []  # (server id, site id) of every DELETE …/deployments/status
        self.post_walk = None
        self.served = {}  # (server id, site id) -> ids a list answer showed as the site's newest
        self.stopping = threading.Event()
        self.spenders = []
        forge = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self, status, body, content_type="application/json", headers=()):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                for name, value in list(headers) + self.rate_headers:
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(data)

            def _handle(self):
                with forge.lock:
                    forge.requests.append((self.command, self.path, dict(self.headers)))
                self.rate_headers = []
                sent = self.headers.get("Authorization", "")
                self.visible = None
                if sent != f"Bearer {forge.token}":
                    other = sent[len("Bearer "):] if sent.startswith("Bearer ") else None
                    if other not in forge.other_tokens:
                        return self._answer(401, '{"message":"Unauthenticated."}')
                    self.visible = forge.other_tokens[other]
                self.sent_token = sent[len("Bearer "):]
                if forge.rate_limit:
                    retry_after, remaining, reset = forge._count_request(
                        (self.command, self.path, dict(self.headers)))
                    self.rate_headers = [("X-RateLimit-Limit", str(forge.rate_limit)),
                                         ("X-RateLimit-Remaining", str(remaining))]
                    if retry_after:
                        return self._answer(429, '{"message":"Too Many Attempts."}',
                                            headers=[("Retry-After", str(retry_after)),
                                                     ("X-RateLimit-Reset", str(reset))])
                    if forge.reset_always:
                        self.rate_headers.append(("X-RateLimit-Reset", str(reset)))
                url = urllib.parse.urlsplit(self.path)
                parts = [p for p in url.path.split("/") if p]
                if forge.legacy:
                    if parts[:2] != ["api", "v1"]:
                        return self._answer(404, "{}")
                    return self._legacy(parts[2:])
                if parts[:1] != ["api"]:
                    return self._answer(404, '{"message":"Not found."}')
                return self._current(parts[1:], dict(urllib.parse.parse_qsl(url.query)))

            def _progress(self, key, count_poll):
                with forge.lock:
                    n = forge.polls.get(key, 0)
                    if count_poll:
                        forge.polls[key] = n + 1
                return n

            def _deployment(self, key):
                done = self._progress(key, False) >= len(forge.log_stages)
                return {"id": 77, "status": "finished" if done else "deploying",
                        "started_at": "2026-12-15 10:00:00", "ended_at": None,
                        "commit_hash": "0123456789abcdef", "commit_author": "Ada",
                        "commit_message": "Ship it\nmore text", "displayable_type": "Deployment"}

            def _walked(self, key, deployment_id):
                """(status, output or None) of deployment 77 (the previous one) or 78."""
                with forge.lock:
                    posted = forge.posted.get(key)
                if deployment_id == 78 and posted is not None:
                    return forge.walk.at(time.monotonic() - posted)
                return "finished", "The previous deployment.\n"

            def _listed(self, key):
                """Ids of the site's history, newest first, with a walk."""
                with forge.lock:
                    posted = forge.posted.get(key)
                if posted is None or time.monotonic() - posted < forge.walk.unlisted:
                    return [77]
                return [78, 77]

            def _legacy(self, parts):
                if self.command == "GET" and parts == ["servers"]:
                    return self._answer(200, json.dumps({"servers": forge.servers}))
                if self.command == "GET" and len(parts) == 3 and parts[2] == "sites":
                    return self._answer(200, json.dumps({"sites": forge.sites.get(int(parts[1]), [])}))
                if len(parts) >= 5 and parts[2] == "sites":
                    key = (int(parts[1]), int(parts[3]))
                    rest = parts[4:]
                    if self.command == "POST" and rest == ["deployment", "deploy"]:
                        with forge.lock:
                            forge.polls[key] = 0
                            forge.posted[key] = time.monotonic()
                        return self._answer(200, "{}")
                    if forge.walk and self.command == "GET" and rest == ["deployment", "log"]:
                        # The site's log is the newest started deployment's.
                        _, output = self._walked(key, 78)
                        if output is None:
                            _, output = self._walked(key, 77)
                        return self._answer(200, output, "text/plain; charset=utf-8")
                    if forge.walk and self.command == "GET" and rest == ["deployment-history"]:
                        history = [dict(self._deployment(key), id=i, status=self._walked(key, i)[0],
                                        server_id=key[0], site_id=key[1]) for i in self._listed(key)]
                        return self._answer(200, json.dumps({"deployments": history}))
                    if self.command == "GET" and rest == ["deployment", "log"]:
                        n = self._progress(key, True)
                        stage = forge.log_stages[min(n, len(forge.log_stages) - 1)]
                        return self._answer(200, stage, "text/plain; charset=utf-8")
                    if self.command == "GET" and rest == ["deployment-history"]:
                        # Nothing deployed before the first POST.
                        if key not in forge.polls:
                            return self._answer(200, json.dumps({"deployments": []}))
                        deployment = dict(self._deployment(key), server_id=key[0], site_id=key[1])
                        return self._answer(200, json.dumps({"deployments": [deployment]}))
                return self._answer(404, "{}")

            def _page(self, items, query):
                size = min(int(query.get("page[size]", "30")), forge.page_cap)
                offset = int(query.get("page[cursor]", "c0")[1:])
                more = offset + size < len(items)
                data = [dict(item) for item in items[offset:offset + size]]
                # A related resource asked for with include= goes into "included", once.
                included = []
                for item in data:
                    related = item.pop("_included", None)
                    if related is not None and related not in included:
                        included.append(related)
                    newest_of = item.pop("_newest_of", None)
                    if newest_of is not None:
                        forge._serve(*newest_of)
                document = {
                    "data": data,
                    "links": {"next": "http://forge.invalid/next"} if more else [],
                    "meta": {"per_page": size, "next_cursor": f"c{offset + size}" if more else None,
                             "prev_cursor": None, "path": None}}
                if included:
                    document["included"] = included
                return self._answer(200, json.dumps(document), "application/vnd.api+json")

            def _latest(self, site_resource, server_id, site_id):
                """The site with relationships.latestDeployment (include=latestDeployment): the
                newest listed deployment of a scripted history or a walk; otherwise none."""
                resource = dict(site_resource)
                relationships = dict(resource.get("relationships", {}))
                latest = None
                if (server_id, site_id) in forge.scripted:
                    listed = forge._listed_scripted((server_id, site_id))
                    if listed:
                        latest = {"type": "deployments", "id": str(listed[0]["id"])}
                        resource["_included"] = listed[0]
                        resource["_newest_of"] = ((server_id, site_id), int(listed[0]["id"]))
                elif forge.walk:
                    key = (server_id, site_id)
                    newest = self._listed(key)[0]
                    status, _ = self._walked(key, newest)
                    latest = {"type": "deployments", "id": str(newest)}
                    resource["_included"] = {"id": str(newest), "type": "deployments", "attributes": {
                        "status": status, "type": "API", "started_at": None, "ended_at": None,
                        "commit": {"hash": "0123456789abcdef", "author": "Ada", "message": "Ship it",
                                   "branch": "main"}}}
                relationships["latestDeployment"] = {"data": latest}
                resource["relationships"] = relationships
                return resource

            @staticmethod
            def _server(server):
                attributes = {k: v for k, v in server.items() if k != "id"}
                attributes.update(revoked=None, connection_status=None)
                return {"id": str(server["id"]), "type": "servers", "attributes": attributes}

            @staticmethod
            def _site(site, with_server):
                resource = {"id": str(site["id"]), "type": "sites", "attributes": {
                    "name": site["name"], "deployment_status": site.get("deployment_status"),
                    "repository": {"provider": "github", "url": site.get("repository"),
                                   "branch": site.get("repository_branch"), "status": None},
                    "aliases": None}}
                if with_server:
                    resource["relationships"] = {"server": {"data": {"type": "servers", "id": str(site["server_id"])}}}
                return resource

            def _current(self, parts, query):
                if self.command == "GET" and parts == ["me"]:
                    name = forge.user_names.get(self.sent_token)
                    if name is None:
                        return self._answer(403, '{"message":"Invalid scope(s) provided."}')
                    return self._answer(200, json.dumps({"data": {"id": "1", "type": "users",
                                                                  "attributes": {"name": name}}}))
                seen = [o for o in forge.organizations if self.visible is None or o[0] in self.visible]
                if self.command == "GET" and parts == ["orgs"]:
                    return self._page([{"id": str(i + 1), "type": "organizations",
                                        "attributes": {"slug": slug, "name": name}}
                                       for i, (slug, name, _) in enumerate(seen)], query)
                org = next((o for o in seen if parts[:2] == ["orgs", o[0]]), None)
                if org is None:
                    return self._answer(404, '{"message":"Organization not found."}')
                servers = [s for s in forge.servers if s["id"] in org[2]]
                rest = parts[2:]
                if self.command == "GET" and rest == ["servers"]:
                    return self._page([self._server(s) for s in servers], query)
                if self.command == "GET" and rest == ["sites"]:
                    include = query.get("include", "").split(",")
                    items = [self._site(site, "server" in include) for s in servers
                             for site in forge.sites.get(s["id"], [])]
                    if "latestDeployment" in include:
                        items = [self._latest(item, int(item["relationships"]["server"]["data"]["id"]),
                                              int(item["id"])) for item in items]
                    return self._page(items, query)
                if self.command == "GET" and len(rest) == 3 and rest[0] == "servers" and rest[2] == "sites":
                    server_id = int(rest[1])
                    items = [self._site(site, False) for site in forge.sites.get(server_id, [])]
                    if "latestDeployment" in query.get("include", "").split(","):
                        items = [self._latest(item, server_id, int(item["id"])) for item in items]
                    return self._page(items, query)
                if self.command == "GET" and len(rest) == 3 and rest[0] == "servers" and rest[2] == "deployments":
                    if not forge.server_deployments:
                        return self._answer(404, '{"message":"Not found."}')
                    return self._server_deployments(int(rest[1]), query)
                if len(rest) >= 5 and rest[0] == "servers" and rest[2] == "sites" and rest[4] == "deployments":
                    key = (int(rest[1]), int(rest[3]))
                    tail = rest[5:]
                    if key in forge.scripted:
                        return self._scripted(key, tail, query)
                    legacy = self._deployment(key)
                    resource = {"id": str(legacy["id"]), "type": "deployments", "attributes": {
                        "status": legacy["status"], "type": "API", "started_at": legacy["started_at"],
                        "ended_at": None, "commit": {"hash": legacy["commit_hash"], "author": legacy["commit_author"],
                                                     "message": legacy["commit_message"], "branch": "main"}}}
                    if self.command == "POST" and not tail:
                        with forge.lock:
                            forge.polls[key] = 0
                            forge.posted[key] = time.monotonic()
                        resource["attributes"].update(status="queued", started_at=None)
                        if forge.walk:
                            resource["id"] = "78"
                        return self._answer(202, json.dumps({"data": resource}))
                    if forge.walk and self.command == "GET":
                        def walked(i):
                            status, _ = self._walked(key, i)
                            attributes = dict(resource["attributes"], status=status)
                            if status.lower() in ("queued", "pending"):
                                attributes["started_at"] = None
                            return {"id": str(i), "type": "deployments", "attributes": attributes}
                        if not tail:
                            return self._page([walked(i) for i in self._listed(key)], query)
                        if tail in (["77"], ["78"]):
                            return self._answer(200, json.dumps({"data": walked(int(tail[0]))}))
                        if len(tail) == 2 and tail[0] in ("77", "78") and tail[1] == "log":
                            _, output = self._walked(key, int(tail[0]))
                            if output is None:  # not started: Forge has no output to give
                                return self._answer(404, '{"message":"Not found."}')
                            return self._answer(200, json.dumps({"data": {
                                "id": tail[0], "type": "deploymentOutputs", "attributes": {"output": output}}}))
                        return self._answer(404, '{"message":"Deployment not found."}')
                    if self.command == "GET" and not tail:
                        return self._page([resource] if key in forge.polls else [], query)
                    if self.command == "GET" and tail == [resource["id"]]:
                        return self._answer(200, json.dumps({"data": resource}))
                    if self.command == "GET" and tail == ["77", "log"]:
                        n = self._progress(key, True)
                        stage = forge.log_stages[min(n, len(forge.log_stages) - 1)]
                        return self._answer(200, json.dumps({"data": {"id": "77", "type": "deploymentOutputs",
                                                                      "attributes": {"output": stage}}}))
                return self._answer(404, '{"message":"Not found."}')

            def _scripted(self, key, tail, query):
                """The deployments of a site with a scripted history."""
                if self.command == "DELETE" and tail == ["status"]:
                    # Forge drops the site's deployment state: its running one ends, cancelled.
                    with forge.lock:
                        forge.resets.append(key)
                        for entry in forge.scripted[key]:
                            status, _ = entry["walk"].at(time.monotonic() - entry["since"])
                            if status.lower() in ("queued", "pending", "deploying"):
                                entry.update(walk=Walk.ended("cancelled"), since=time.monotonic())
                    return self._answer(204, "")
                if self.command == "POST" and not tail:
                    resource = forge._post_scripted(key)
                    return self._answer(202, json.dumps({"data": resource}))
                if self.command != "GET":
                    return self._answer(405, '{"message":"Method not allowed."}')
                if not tail:
                    listed = forge._listed_scripted(key)
                    if query.get("sort") != "-created_at":
                        listed.reverse()  # Forge lists oldest first unless asked otherwise
                    elif listed and "page[cursor]" not in query:
                        listed[0] = dict(listed[0], _newest_of=(key, int(listed[0]["id"])))
                    return self._page(listed, query)
                found = forge._scripted_entry(key, tail[0])
                if found is None or len(tail) > 2 or (len(tail) == 2 and tail[1] != "log"):
                    return self._answer(404, '{"message":"Deployment not found."}')
                resource, output = found
                if len(tail) == 1:
                    return self._answer(200, json.dumps({"data": resource}))
                if output is None:  # not started: Forge has no output to give
                    return self._answer(404, '{"message":"Not found."}')
                return self._answer(200, json.dumps({"data": {
                    "id": tail[0], "type": "deploymentOutputs", "attributes": {"output": output}}}))

            def _server_deployments(self, server_id, query):
                """A server's recent deployments, newest (highest id) first, each naming its site."""
                items = []
                for site in forge.sites.get(server_id, []):
                    key = (server_id, site["id"])
                    if key in forge.scripted:
                        listed = forge._listed_scripted(key)
                    elif forge.walk:
                        listed = [{"id": str(i), "type": "deployments", "attributes": {
                            "status": self._walked(key, i)[0], "type": "API", "started_at": None,
                            "ended_at": None, "commit": {"hash": "0123456789abcdef", "author": "Ada",
                                                         "message": "Ship it", "branch": "main"}}}
                                  for i in self._listed(key)]
                    else:
                        listed = []
                    for n, resource in enumerate(listed):
                        item = dict(resource, relationships={
                            "site": {"data": {"type": "sites", "id": str(site["id"])}}})
                        if n == 0:
                            item["_newest_of"] = (key, int(resource["id"]))
                        items.append(item)
                items.sort(key=lambda item: -int(item["id"]))
                return self._page(items, query)

            do_GET = _handle
            do_POST = _handle
            do_DELETE = _handle

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/api" + ("/v1" if self.legacy else "")

    def request_paths(self):
        """(method, path) of every request the program sent, oldest first (those of the other
        client of spend_steadily are left out)."""
        with self.lock:
            return [(m, p) for m, p, h in self.requests if h.get("User-Agent") != OTHER_CLIENT]

    def limited_program_requests(self):
        """(method, path) of the program's requests answered 429."""
        with self.lock:
            return [(m, p) for m, p, h in self.limited_requests if h.get("User-Agent") != OTHER_CLIENT]

    def _count_request(self, request):
        """Counts a request against the rate limit: (seconds to wait, 0 when it may pass;
        requests left in the window; the Unix time the window ends)."""
        with self.lock:
            now = time.monotonic()
            start, count = self.window
            if count == 0 or now - start >= 60:
                start, count = now, 0
            reset = int(time.time() + (start + 60 - now) + 0.999)
            if count >= self.rate_limit:
                self.limited += 1
                self.limited_requests.append(request)
                self.window = (start, count)
                return max(1, int(start + 60 - now + 0.999)), 0, reset
            self.window = (start, count + 1)
            return 0, self.rate_limit - count - 1, reset

    def spend_steadily(self, per_minute):
        """Another program using the same token from now until stop(): `per_minute` requests a
        minute, evenly spread, each a GET of the organizations (the servers on a legacy base)
        sent with the User-Agent OTHER_CLIENT. Its requests count against the rate limit."""
        interval = 60.0 / per_minute
        url = self.base_url + ("/servers" if self.legacy else "/orgs")

        def spend():
            due = time.monotonic()
            while not self.stopping.wait(max(0.0, due - time.monotonic())):
                request = urllib.request.Request(url, headers={
                    "Authorization": f"Bearer {self.token}", "User-Agent": OTHER_CLIENT,
                    "Accept": "application/json"})
                try:
                    with urllib.request.urlopen(request, timeout=20) as r:
                        r.read()
                except urllib.error.HTTPError as e:
                    e.read()
                except OSError:
                    pass
                due += interval

        thread = threading.Thread(target=spend, daemon=True)
        thread.start()
        self.spenders.append(thread)

    # Scripted histories ------------------------------------------------------------------------

    def script(self, server_id, site_id, deployment_id, walk):
        """The site's deployment `deployment_id` lives by `walk` from now on. A new one becomes
        the site's newest (listed once walk.unlisted has passed); one the site has keeps its
        place and only goes on differently."""
        with self.lock:
            history = self.scripted.setdefault((server_id, site_id), [])
            now = time.monotonic()
            entry = next((e for e in history if e["id"] == deployment_id), None)
            if entry is None:
                history.insert(0, {"id": deployment_id, "walk": walk, "since": now,
                                   "listed_at": now + walk.unlisted})
            else:
                entry.update(walk=walk, since=now)

    def deployed_before(self, server_id, site_id, deployment_id):
        """A finished deployment in the site's scripted history, as if deployed long ago."""
        self.script(server_id, site_id, deployment_id, Walk.ended("finished"))

    def newest(self, server_id, site_id):
        """The id of the newest deployment of a scripted site (listed or not)."""
        with self.lock:
            return self.scripted[(server_id, site_id)][0]["id"]

    def _resource(self, entry, now):
        """(JSON:API resource, output or None) of a scripted deployment. Under the lock."""
        status, output = entry["walk"].at(now - entry["since"])
        waiting = status.lower() in ("queued", "pending")
        return {"id": str(entry["id"]), "type": "deployments", "attributes": {
            "status": status, "type": "push", "started_at": None if waiting else "2026-12-15 10:00:00",
            "ended_at": None, "commit": {"hash": "0123456789abcdef", "author": "Ada",
                                         "message": "Ship it", "branch": "main"}}}, output

    def _listed_scripted(self, key):
        """The resources of the site's listed deployments, newest first."""
        with self.lock:
            now = time.monotonic()
            return [self._resource(e, now)[0] for e in self.scripted[key] if e["listed_at"] <= now]

    def _scripted_entry(self, key, deployment_id):
        with self.lock:
            entry = next((e for e in self.scripted[key] if str(e["id"]) == deployment_id), None)
            return None if entry is None else self._resource(entry, time.monotonic())

    def _post_scripted(self, key):
        with self.lock:
            history = self.scripted[key]
            now = time.monotonic()
            walk = self.post_walk or Walk.hold("queued")
            # Ids grow with time across the account, as Forge's do.
            newest = max((e["id"] for h in self.scripted.values() for e in h), default=1000)
            entry = {"id": newest + 1, "walk": walk,
                     "since": now, "listed_at": now + walk.unlisted}
            history.insert(0, entry)
            self.posted[key] = now
            return self._resource(entry, now)[0]

    def _serve(self, key, deployment_id):
        with self.lock:
            self.served.setdefault(key, set()).add(deployment_id)

    def served_newest(self, server_id, site_id, deployment_id):
        """Whether a list answer (a site list with its latest deployments, the site's or the
        server's deployments) has shown this deployment as the site's newest."""
        with self.lock:
            return deployment_id in self.served.get((server_id, site_id), set())

    def asked_for(self, server_id, site_id, deployment_id, since=0):
        """Whether the program asked for this deployment, or its log, by its id (among its
        requests after the first `since` ones)."""
        pattern = re.compile(rf"/servers/{server_id}/sites/{site_id}/deployments/{deployment_id}(/log)?(\?|$)")
        return any(m == "GET" and pattern.search(p) for m, p in self.request_paths()[since:])

    def spend(self, window_left):
        """Another client of the same token has used up the budget of a window that ends
        `window_left` seconds from now."""
        with self.lock:
            self.window = (time.monotonic() - (60 - window_left), self.rate_limit)

    def start_elsewhere(self, server_id, site_id):
        """A deployment of the site started behind the program's back (a push, the dashboard):
        with a walk, deployment 78 lives from now on as if it had been POSTed."""
        with self.lock:
            self.polls[(server_id, site_id)] = 0
            self.posted[(server_id, site_id)] = time.monotonic()

    def ends_at(self, server_id, site_id):
        """With a walk: when (time.monotonic()) the deployment started by the last POST ends."""
        with self.lock:
            return self.posted[(server_id, site_id)] + self.walk.ends_after

    def stop(self):
        self.stopping.set()
        for thread in self.spenders:
            thread.join(timeout=30)
        self.httpd.shutdown()
        self.httpd.server_close()


# ---------------------------------------------------------------------------------------------
# Desktop session: Xvfb, D-Bus, keyring
# ---------------------------------------------------------------------------------------------

def start_private_bus(session, env):
    """Starts a bus of the session's own (ended with the session's other processes) and
    returns its address: its session bus, or the stand-in system bus a desktop shell gets."""
    p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    session.procs.append(p)
    address = p.stdout.readline().strip()
    p.stdout.close()
    assert address, "dbus-daemon gave no address"
    return address



def start_portal(bus):
    """Starts the desktop portal on `bus` and waits until it answers, as a desktop session has it
    running before any program: a program asks it for the colour preference without starting
    it."""
    portal = bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
    wait_until(lambda: portal.Read("org.freedesktop.appearance", "color-scheme",
                                   dbus_interface="org.freedesktop.portal.Settings", timeout=30) is not None,
               what="the desktop portal")

def _pixbuf(path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    return GdkPixbuf.Pixbuf.new_from_file(path)


def pixel_stats(path, frame, step=4):
    """(distinct colours, darkest brightness, brightest brightness, reddish points) of a grid of
    points `step` apart inside the frame (x, y, width, height) of the PNG. A reddish point is
    red, or red faded as a pulsing icon draws it."""
    image = _pixbuf(path)
    data, stride, channels = image.get_pixels(), image.get_rowstride(), image.get_n_channels()
    x, y, width, height = frame
    colours, darkest, brightest, red = set(), 255.0, 0.0, 0
    for row in range(max(y, 0), min(y + height, image.get_height()), step):
        for column in range(max(x, 0), min(x + width, image.get_width()), step):
            at = row * stride + column * channels
            r, g, b = data[at:at + 3]
            colours.add((r, g, b))
            darkest, brightest = min(darkest, (r + g + b) / 3), max(brightest, (r + g + b) / 3)
            red += r > 150 and r - max(g, b) > 60
    return len(colours), darkest, brightest, red


def brightness(path, x, y):
    """The mean of the red, green and blue of one pixel of the PNG."""
    image = _pixbuf(path)
    at = y * image.get_rowstride() + x * image.get_n_channels()
    return sum(image.get_pixels()[at:at + 3]) / 3


def screenshot_drawn(shell, name, title, dark=None, lower_half=False, timeout=60):
    """A screenshot by `shell` (its screenshot(name) and window(title) with a "frame"), taken once
    the page of the window `title` is drawn: the part of the screen it covers (its lower half
    only, where a dialog covers the rest) shows more than the blank window's few colours; with
    `dark` given, once the page's background is dark (True) or light (False)."""
    seen = []

    def drawn():
        window = shell.window(title)
        if not window or window["frame"][2] <= 0:
            return None
        path = shell.screenshot(name)
        x, y, width, height = window["frame"]
        # Below the title bar, inside the frame: a blank page is one colour there.
        page = (x + 8, y + 48, width - 16, height - 56)
        if lower_half:
            page = (x + 8, y + height // 2, width - 16, height // 2 - 8)
        colours, background = pixel_stats(path, page)[0], brightness(path, x + 12, y + 60)
        seen[:] = [colours, background]
        if colours <= 20 or (dark is not None and (background < 128) != dark):
            return None
        return path
    shade = "" if dark is None else " dark" if dark else " light"
    try:
        return wait_until(drawn, timeout=timeout, interval=0.5, what=f"the page of {title} drawn{shade}")
    except AssertionError as e:
        raise AssertionError(f"{e}; last seen (colours, background brightness): {seen}") from None


class Session:
    """A private desktop session: its own X display, session bus, unlocked keyring, XDG folders
    and, like a desktop with a panel, a tray host's StatusNotifierWatcher (tray_host=False
    leaves it out; start_tray_host() starts it later). x_server=False starts no X server: a
    Wayland compositor (gnome_shell.GnomeShell) then gives the session its display."""

    def __init__(self, keyring=True, tray_host=True, x_server=True):
        self.root = tempfile.mkdtemp(prefix="quaylight-e2e-")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("QUAYLIGHT_", "DBUS_", "XDG_"))}
        self.env.pop("DISPLAY", None)
        for name in ("home", "data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.root, name), mode=0o700)
        self.env.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        self.procs = []
        self._start_bus()
        if keyring:
            self._start_keyring()
        if x_server:
            self._start_display()
        self.tray_host = None
        if tray_host:
            self.start_tray_host()

    def start_tray_host(self):
        """Starts the StatusNotifierWatcher; registrations are read with tray_registrations()."""
        self.tray_host_log = os.path.join(self.root, "tray-host.out")
        out = open(self.tray_host_log, "wb")
        self.tray_host = self._spawn(["/usr/bin/python3", os.path.join(HERE, "fake_watcher.py")],
                                     stdout=out, stderr=subprocess.DEVNULL)
        out.close()
        wait_until(lambda: self._read(self.tray_host_log).startswith("ready"), what="the tray host")

    @staticmethod
    def _read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    def tray_registrations(self):
        """(sender's process id, service) for every item registered with the tray host."""
        dbus_obj = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        out = []
        for line in self._read(self.tray_host_log).splitlines()[1:]:
            sender, service = line.split(" ", 1)
            try:
                pid = int(dbus_obj.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus"))
            except dbus.DBusException:
                pid = None
            out.append((pid, service))
        return out

    def x_windows(self):
        """Names of the mapped top-level windows on the session's X display."""
        r = subprocess.run(["xwininfo", "-root", "-children"], env=self.env, capture_output=True,
                           text=True, timeout=30)
        names = []
        for line in r.stdout.splitlines():
            line = line.strip()
            if line.startswith("0x") and '"' in line:
                names.append(line.split('"')[1])
        return names

    def _spawn(self, args, **kw):
        p = subprocess.Popen(args, env=self.env, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def _start_bus(self):
        address = start_private_bus(self, self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.bus = dbus.bus.BusConnection(address)

    def install_desktop_entry(self):
        """The program's desktop entry, as `make install` or the package puts it: desktops name
        its windows after it and their launchers find the program by it."""
        applications = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(SOURCE_DIR, "packaging", "com.quaylight.app.desktop.in")) as f:
            entry = f.read()
        entry = entry.replace("@QUAYLIGHT_DESKTOP_EXEC@", PROGRAM).replace(
            "@QUAYLIGHT_DESKTOP_ICON@", os.path.join(SOURCE_DIR, "icons", "icon-256.png"))
        with open(os.path.join(applications, "com.quaylight.app.desktop"), "w") as f:
            f.write(entry)

    def _start_keyring(self):
        p = subprocess.Popen(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                             env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        out, _ = p.communicate("e2e-password", timeout=20)
        for line in out.splitlines():
            if line.startswith("GNOME_KEYRING_CONTROL="):
                self.env["GNOME_KEYRING_CONTROL"] = line.split("=", 1)[1]
            if line.startswith("GNOME_KEYRING_PID="):
                self.keyring_pid = int(line.split("=", 1)[1])

        bus_obj = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        # Asking org.freedesktop.secrets before the daemon owns the name would let the bus start
        # a second, locked keyring.
        wait_until(lambda: bus_obj.NameHasOwner("org.freedesktop.secrets", dbus_interface="org.freedesktop.DBus"),
                   what="the keyring on the bus")

        def unlocked():
            try:
                obj = self.bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login")
                return not obj.Get("org.freedesktop.Secret.Collection", "Locked",
                                   dbus_interface="org.freedesktop.DBus.Properties")
            except dbus.DBusException:
                return False

        wait_until(unlocked, what="an unlocked login keyring")

    def _start_display(self):
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                             env=self.env, pass_fds=(w,), start_new_session=True,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + number.decode().strip()

    def start_notifications(self):
        """A real notification service (dunst) on this session's bus, keeping every notification
        until it is clicked or closed. Returns a reader of what it received."""
        config = os.path.join(self.root, "dunstrc")
        with open(config, "w") as f:
            # The context menu's chooser picks the line of the button named in the file
            # "choice" (Notifications.press).
            chooser = os.path.join(self.root, "choose")
            with open(chooser, "w") as c:
                c.write(f"#!/bin/sh\ngrep -m1 -F \"$(cat {self.root}/choice)\"\n")
            os.chmod(chooser, 0o755)
            f.write(f"[global]\n    dmenu = {chooser}\n    timeout = 0\n[urgency_low]\n    timeout = 0\n"
                    "[urgency_normal]\n    timeout = 0\n[urgency_critical]\n    timeout = 0\n")
        self._spawn(["dunst", "-config", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        bus_obj = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        wait_until(lambda: bus_obj.NameHasOwner("org.freedesktop.Notifications",
                                                dbus_interface="org.freedesktop.DBus"),
                   what="the notification service on the bus")
        return Notifications(self)

    def screenshot(self, name):
        """The whole X screen as a PNG under the artifacts folder."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        code = ("import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                "w = Gdk.get_default_root_window(); "
                "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])")
        subprocess.run(["/usr/bin/python3", "-c", code, path], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return path

    def _stray_processes(self):
        """Processes started inside this session by someone else (the WebDriver's program)."""
        marker = ("XDG_RUNTIME_DIR=" + self.env["XDG_RUNTIME_DIR"]).encode()
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if marker in f.read().split(b"\0"):
                            yield int(entry)
                except OSError:
                    pass

    def close(self):
        for pid in self._stray_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if getattr(self, "keyring_pid", None):
            try:
                os.kill(self.keyring_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in reversed(self.procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
            for pipe in (p.stdin, p.stdout, p.stderr):
                if pipe:
                    pipe.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def store_token(self, token):
        """Puts a token into the keyring as the program stores it, before the program starts."""
        subprocess.run(["secret-tool", "store", "--label=Quaylight API token", "service", "com.quaylight.app",
                        "account", "api-token"], input=token, text=True, env=self.env, check=True, timeout=20)

    def _secrets(self, path="/org/freedesktop/secrets"):
        return self.bus.get_object("org.freedesktop.secrets", path)

    def lock_keyring(self):
        """Locks the login collection, as after an automatic login that did not unlock it."""
        self._secrets().Lock(dbus.Array([dbus.ObjectPath("/org/freedesktop/secrets/collection/login")],
                                        signature="o"), dbus_interface="org.freedesktop.Secret.Service")

    def unlock_keyring(self):
        """Unlocks the login collection with its password, without a prompt (as the desktop's
        login does with the password typed at the lock screen)."""
        service = self._secrets()
        _, session = service.OpenSession("plain", dbus.String("", variant_level=1),
                                         dbus_interface="org.freedesktop.Secret.Service")
        secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(b"e2e-password"), "text/plain"),
                             signature="oayays")
        service.UnlockWithMasterPassword(dbus.ObjectPath("/org/freedesktop/secrets/collection/login"), secret,
                                         dbus_interface="org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")

    def keyring_locked(self):
        return bool(self._secrets("/org/freedesktop/secrets/collection/login").Get(
            "org.freedesktop.Secret.Collection", "Locked", dbus_interface="org.freedesktop.DBus.Properties"))

    def lookup_token(self, account=None):
        """The token in the original item, or in the item of the account with that key."""
        extra = ["forge-account", account] if account else []
        r = subprocess.run(["secret-tool", "lookup", "service", "com.quaylight.app", "account", "api-token",
                            *extra], capture_output=True, text=True, env=self.env, timeout=20)
        return r.stdout if r.returncode == 0 else None

    @property
    def preferences_path(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "com.quaylight.app", "preferences.json")

    def seed_preferences(self, servers, sites, watch=None, shown=None):
        """The preferences an earlier refresh would have stored: `servers` and `sites` as the
        fake Forge's legacy-shaped records (a server may carry its organization_slug and
        organization_name, a site its organization_slug). The menu shows every site, or the
        site ids `shown`. `watch` sets watch_deployments; None leaves the key out, as a program
        from before the watch wrote it."""
        os.makedirs(os.path.dirname(self.preferences_path), exist_ok=True)
        extra = {} if watch is None else {"watch_deployments": watch}
        with open(self.preferences_path, "w") as f:
            json.dump({"preferences": {
                **extra,
                "selectAll": shown is None, "selectedSiteIds": list(shown or []),
                "cachedServers": servers,
                "cachedSites": [dict({"deployment_status": None, "repository": None,
                                      "repository_branch": None}, **site) for site in sites]}}, f)


class Notifications:
    """What the session's notification service (dunst) received, read through its own control
    interface (dunstctl)."""

    def __init__(self, session):
        self.session = session

    def _ctl(self, *args):
        r = subprocess.run(["dunstctl", *args], env=self.session.env, capture_output=True, text=True,
                           timeout=20)
        if r.returncode != 0:
            raise AssertionError(f"dunstctl {' '.join(args)}: {r.stderr}")
        return r.stdout

    def displayed(self):
        return int(self._ctl("count", "displayed").strip() or 0)

    def click_newest(self):
        """Clicks the notification on top, as the user would (its default action)."""
        self._ctl("action", "0")

    def press(self, label):
        """Presses the button `label` of a shown notification, through the service's menu of
        actions."""
        with open(os.path.join(self.session.root, "choice"), "w") as f:
            f.write(label)
        self._ctl("context")

    def received(self):
        """Every notification so far, oldest first, as dicts of summary, body and appname. Those
        still shown are closed first: the service lists only the closed ones."""
        self._ctl("close-all")
        history = json.loads(self._ctl("history"))
        entries = [e for group in history.get("data", []) for e in group]
        out = [{k: e[k]["data"] for k in ("summary", "body", "appname", "id") if k in e} for e in entries]
        return sorted(out, key=lambda e: e.get("id", 0))


class _Attached:
    """Enough of Popen for a process this harness did not start."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        return None if os.path.exists(f"/proc/{self.pid}") else 0

    def wait(self, timeout=None):
        wait_until(lambda: self.poll() is not None, timeout=timeout or 30, what="the program to end")
        return 0

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# ---------------------------------------------------------------------------------------------
# The program and its tray menu
# ---------------------------------------------------------------------------------------------

def _parents():
    """{process id: parent process id} of every process, from /proc/<pid>/stat."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            # The command name in parentheses may hold anything: the fields follow its last ")".
            fields = stat[stat.rindex(b")") + 2:].split()
            parents[int(entry)] = int(fields[1])
    return parents


def descendants(pid):
    """The processes below `pid` (children, then grandchildren, ...)."""
    children = {}
    for child, parent in _parents().items():
        children.setdefault(parent, []).append(child)
    out, level = [], children.get(pid, [])
    while level:
        out.extend(sorted(level))
        level = [grandchild for child in level for grandchild in children.get(child, [])]
    return out


class Program:
    @classmethod
    def attach(cls, session, driver):
        """The program a WebDriver session started: the process of the program's executable that
        WebKitWebDriver started (its child), found on the session bus. Another copy of the
        program running on the machine is never taken for it."""
        self = cls.__new__(cls)
        self.session = session
        self.bus = session.bus
        self.menu = None
        self.proc = None
        self.stdout_path, self.stderr_path = driver.stdout_path, driver.stderr_path
        target = os.path.realpath(PROGRAM)

        def find_pid():
            for pid in descendants(driver.proc.pid):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == target:
                        return pid
                except OSError:
                    pass
            return None

        pid = wait_until(find_pid, what="the program started by WebDriver")
        self.proc = _Attached(pid)
        wait_until(self._find_menu, what="the tray menu on D-Bus")
        return self

    def __init__(self, session, mock=False, api_url=None, args=()):
        self.session = session
        env = dict(session.env)
        if mock:
            env["QUAYLIGHT_MOCK"] = "1"
        if api_url is not None:
            env["QUAYLIGHT_API_URL"] = api_url
        self.stdout_path = os.path.join(session.root, "program.out")
        self.stderr_path = os.path.join(session.root, "program.err")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([PROGRAM, *args], env=env, stdout=out, stderr=err)
        self.bus = session.bus
        self.menu = None
        wait_until(self._find_menu, what="the tray menu on D-Bus")

    def _find_menu(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"program exited with {self.proc.returncode}: {self.stderr()}")
        dbus_obj = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        for name in dbus_obj.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            try:
                pid = dbus_obj.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus")
            except dbus.DBusException:
                continue
            if pid != self.proc.pid:
                continue
            for path in ("/org/ayatana/NotificationItem/main_tray/Menu",):
                try:
                    obj = self.bus.get_object(name, path)
                    obj.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
                    self.menu = dbus.Interface(obj, "com.canonical.dbusmenu")
                    self.bus_name = name
                    return True
                except dbus.DBusException:
                    continue
        return False

    def layout(self):
        """The menu as a list of (label, enabled, children) / "---" for separators."""
        _, root = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))

        def convert(node):
            _id, props, children = node
            if props.get("type") == "separator":
                return "---"
            if props.get("visible", True) is False:
                return None
            label = str(props.get("label", "")).replace("__", "\x00").replace("_", "").replace("\x00", "_")
            entry = {"id": int(_id), "label": label, "enabled": bool(props.get("enabled", True)),
                     "icon": str(props["icon-name"]) if "icon-name" in props else None}
            kids = [c for c in (convert(ch) for ch in children) if c is not None]
            if kids or props.get("children-display") == "submenu":
                entry["children"] = kids
            return entry

        return [c for c in (convert(ch) for ch in root[2]) if c is not None]

    def labels(self):
        """A compact view for assertions: labels, '(off)' for disabled, nested lists for submenus."""
        def compact(entries):
            out = []
            for e in entries:
                if e == "---":
                    out.append("---")
                    continue
                text = e["label"] + ("" if e["enabled"] else " (off)")
                out.append(text)
                if "children" in e:
                    out.append(compact(e["children"]))
            return out
        return compact(self.layout())

    def status_item(self):
        """The tray item's StatusNotifierItem properties as a tray host reads them: IconName,
        AttentionIconName, Status ("Active", "NeedsAttention"), Title and the rest."""
        obj = self.bus.get_object(self.bus_name, "/org/ayatana/NotificationItem/main_tray")
        props = obj.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
        return {str(k): (str(v) if isinstance(v, dbus.String) else v) for k, v in props.items()}

    def find(self, *path):
        entries = self.layout()
        entry = None
        for label in path:
            entry = next((e for e in entries if e != "---" and e["label"] == label), None)
            assert entry is not None, f"no menu entry {label!r} in {self.labels()}"
            entries = entry.get("children", [])
        return entry

    def click(self, *path):
        self.click_id(self.find(*path)["id"])

    def click_id(self, entry_id):
        """Clicks the entry of that dbusmenu id, as a panel does for the menu it shows."""
        self.menu.Event(entry_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stdout(self):
        try:
            with open(self.stdout_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def quit(self):
        if self.proc.poll() is None:
            self.click("Quit Quaylight")
            try:
                return self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                raise
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---------------------------------------------------------------------------------------------
# WebDriver (W3C) client for WebKitWebDriver
# ---------------------------------------------------------------------------------------------

class WebDriver:
    """Starts WebKitWebDriver and a session whose browser is the program itself (--automation)."""

    def __init__(self, session, mock=False, api_url=None, program_args=("--automation",), session_timeout=60):
        self.session = session
        env = dict(session.env)
        if mock:
            env["QUAYLIGHT_MOCK"] = "1"
        if api_url is not None:
            env["QUAYLIGHT_API_URL"] = api_url
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        # The program inherits the driver's output: both go to files the tests can search.
        self.stdout_path = os.path.join(session.root, "driver.out")
        self.stderr_path = os.path.join(session.root, "driver.err")
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                         stdout=out, stderr=err, start_new_session=True)
        wait_until(self._ready, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "Quaylight",
            "webkitgtk:browserOptions": {"binary": PROGRAM, "args": list(program_args)},
        }}}
        try:
            result = self._call("POST", "/session", caps, timeout=session_timeout)
        except BaseException:
            self.sid = None
            self.close()
            raise
        self.sid = result["sessionId"]

    def _ready(self):
        try:
            return self._call("GET", "/status", timeout=2)
        except OSError:
            return False

    def _call(self, method, path, body=None, timeout=30):
        url = f"http://127.0.0.1:{self.port}{path}"
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode(errors='replace')}") from None

    def cmd(self, method, path, body=None, timeout=30):
        return self._call(method, f"/session/{self.sid}{path}", body, timeout)

    def handles(self):
        return self.cmd("GET", "/window/handles")

    def switch_to(self, handle):
        self.cmd("POST", "/window", {"handle": handle})

    def title(self):
        return self.cmd("GET", "/title")

    def url(self):
        return self.cmd("GET", "/url")

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.cmd("POST", "/execute/async", {"script": source, "args": list(args)})

    def find(self, css, timeout=20):
        wait_until(lambda: self.script("return document.querySelector(arguments[0]) !== null", css),
                   timeout=timeout, what=f"an element {css!r}")
        el = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(el.values()))

    def find_text(self, tag, text, timeout=20):
        """The first <tag> element whose text is exactly `text`, as a WebDriver element id. Waits
        a while for it: each page's script loads after its document."""
        def found():
            return self.script("return [...document.querySelectorAll(arguments[0])]"
                               ".find(e => e.textContent.trim() === arguments[1]) || null", tag, text)
        try:
            el = wait_until(found, timeout=timeout, what=f"<{tag}> reading {text!r}")
        except AssertionError:
            raise AssertionError(f"no <{tag}> reading {text!r} in: {self.text()!r}") from None
        return next(iter(el.values()))

    def wait_text(self, needle, timeout=60, css="body"):
        seen = [""]

        def shown():
            seen[0] = self.text(css) or ""
            return needle in seen[0]
        try:
            return wait_until(shown, timeout=timeout, what=f"{needle!r} on the page")
        except AssertionError as e:
            raise AssertionError(f"{e}; the page read: {seen[0]!r}") from None

    def wait_badge(self, word, timeout=60):
        """Waits for the Deploy Log's own badge to read `word` (the history lists the same words)."""
        return self.wait_text(word, timeout=timeout, css="[data-testid=badge]")

    def wait_window(self, url_part, timeout=60):
        """Switches to the window whose page address contains url_part."""
        def find():
            for handle in self.handles():
                self.switch_to(handle)
                if url_part in self.url():
                    return handle
            return None
        return wait_until(find, timeout=timeout, what=f"a window showing {url_part}")

    def click(self, element):
        self.cmd("POST", f"/element/{element}/click", {})

    def type(self, element, text):
        self.cmd("POST", f"/element/{element}/value", {"text": text})

    def text(self, css="body"):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : ''", css)

    def screenshot(self, name):
        import base64
        os.makedirs(ARTIFACTS, exist_ok=True)
        data = self.cmd("GET", "/screenshot")
        path = os.path.join(ARTIFACTS, name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def close(self):
        try:
            if self.sid:
                self._call("DELETE", f"/session/{self.sid}", timeout=10)
        except Exception:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=5)
        except Exception:
            pass
