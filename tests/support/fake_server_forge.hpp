// A fake of Forge's current API on top of FakeServer, for tests and the benchmark:
// organizations, servers, sites and deployments served as JSON:API documents under /api, with
// cursor paging (at most `page_cap` items per page whatever page[size] asks), scoped tokens,
// Forge's error bodies and the nulls Forge sends for fresh servers, sites and queued
// deployments.
//
//   quaylight::test::FakeForge forge;
//   forge.organizations = {{"acme", "Acme", {{.id = 1, .name = "web", .sites = {{11,
//   "a.test"}}}}}}; ApiClient client(ForgeAccount::at(forge.base_url()), engine);   //
//   "http://127.0.0.1:<port>/api"
//
// Paths: GET /orgs, /orgs/{o}/servers, /orgs/{o}/servers/{s}/sites, /orgs/{o}/sites (with
// include=server the sites carry relationships.server; with include=latestDeployment their
// newest listed deployment, in "included"), /orgs/{o}/servers/{s}/deployments (the server's
// deployments, highest id first, each with relationships.site), POST and GET
// /orgs/{o}/servers/{s}/sites/{site}/deployments (GET honours sort=-created_at and page[size]),
// GET /me, GET …/deployments/{d} and …/deployments/{d}/log, DELETE …/deployments/status (counted by
// `resets_of`, the deployments left as they are). Unknown paths answer 404 {"message": ...}.
// The log of a deployment that has not started (queued or pending) answers 404, as Forge may.
// Configure everything before the first request; `set_*` and `deployments_of` lock.
//
// A POST creates a queued deployment that stays as it is until a test changes it; with `walk`
// set, it lives on by itself as on Forge, timed from the POST:
//   forge.walk = test::ForgeWalk{.unlisted = 3s, .stages = {{"queued", 2s}, {"deploying", 4s}},
//                                .end = "finished", .output = {"Building\n", "Done.\n"}};
// and `limit_rate(60)` puts Forge's rate limit in front (429 with Retry-After beyond it;
// `limit_rate(60, ResetHeader::Always)` sends X-RateLimit-Reset with every answer too).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"
#include "rate_limit.hpp"

namespace quaylight::test {

struct ForgeSite {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> deployment_status{};  // null, as on a fresh site
    std::optional<std::string> repository_url{};
    std::optional<std::string> repository_branch{};
    bool https = true;  // the site's attribute "https": whether it has a certificate
};

struct ForgeServer {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> ip_address{};
    bool is_ready = true;
    std::vector<ForgeSite> sites{};
};

struct ForgeOrganization {
    std::string slug;
    std::string name;
    std::vector<ForgeServer> servers;
};

struct ForgeDeployment {
    std::uint64_t id = 0;
    std::string status = "queued";
    std::string output{};
    std::optional<std::string> commit_hash{};
    std::optional<std::string> commit_author{};
    std::optional<std::string> commit_message{};
};

// The life of a deployment created by a POST. For `unlisted` the site's list leaves it out, so
// that the previous deployment stays first; asked by id, it is there at once. Its status is each
// stage's word for that stage's time, then `end`. Its output grows a line at a time over the
// "deploying" stages and is whole once it ended.
struct ForgeWalk {
    std::chrono::milliseconds unlisted{0};
    std::vector<std::pair<std::string, std::chrono::milliseconds>> stages{};
    std::string end = "finished";
    std::vector<std::string> output{};

    // The status word and how many output lines are there `elapsed` after the POST.
    std::pair<std::string, std::size_t> at(std::chrono::nanoseconds elapsed) const;
};

class FakeForge {
  public:
    FakeForge();
    ~FakeForge();

    std::string base_url() const { return server_.base_url() + "/api"; }
    FakeServer& server() { return server_; }

    std::vector<ForgeOrganization> organizations;
    std::string token = "forge-token";  // the bearer token that sees every organization
    // Further logins: each accepted token sees only the organizations named (by slug).
    std::map<std::string, std::set<std::string>> other_tokens;
    // GET /me: the user's name for each token named here; 403 (no user:view) for the others.
    std::map<std::string, std::string> user_names;
    std::set<std::string> scopes = {"organization:view", "server:view", "site:manage-deploys"};
    std::size_t page_cap = 30;
    std::chrono::milliseconds delay{0};  // before every answer
    // The 403 body's message; empty: no message key.
    std::string forbidden_message = "Invalid scope(s) provided.";

    std::optional<ForgeWalk> walk;
    // True: a request whose Accept does not name application/vnd.api+json is answered 406.
    bool strict_accept = true;
    // False: a POST is answered 202 with an empty body, so the new deployment's id is unknown.
    bool deploy_answer_names_id = true;
    // False: GET /orgs/{o}/servers/{s}/deployments answers 404, as where Forge does not offer it.
    bool server_deployments = true;

    // A deployment of the site started elsewhere (a push, the dashboard), as a POST starts one:
    // queued, then living by `walk` when it is set.
    ForgeDeployment start_deployment(std::uint64_t site_id);

    // Forge's rate limit (per token, a window of 60 s) in front of every answer; call it before
    // the first request. rate_limit() is null until then.
    void limit_rate(std::size_t per_minute, ResetHeader reset = ResetHeader::OnLimited);
    RateLimit* rate_limit() { return limit_.get(); }

    // Deployments of a site, oldest first (as Forge lists them without sort). A walked
    // deployment is given as it is now.
    void set_deployments(std::uint64_t site_id, std::vector<ForgeDeployment> deployments);
    std::vector<ForgeDeployment> deployments_of(std::uint64_t site_id) const;

    // How often the site's deployment state was reset (DELETE …/deployments/status).
    std::size_t resets_of(std::uint64_t site_id) const;

    std::size_t request_count() const { return server_.request_count(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

  private:
    Reply answer(const RecordedRequest& request);
    // Under mutex_: the site's deployments as they are at `now`; `listing` leaves out those
    // still unlisted.
    std::vector<ForgeDeployment> current(std::uint64_t site_id,
                                         std::chrono::steady_clock::time_point now,
                                         bool listing) const;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::vector<ForgeDeployment>> deployments_;
    std::map<std::uint64_t, std::size_t> resets_;
    std::uint64_t next_deployment_id_ = 9000;
    // Deployments created by a POST while `walk` was set: when, and the walk they follow.
    std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, ForgeWalk>> walked_;
    std::unique_ptr<RateLimit> limit_;
    Handler limited_;
    // Last, so that it stops answering before anything its handler reads is destroyed.
    FakeServer server_;
};

// The large account of the benchmarks: organizations "acme" (Acme) and "zeta" (Zeta) of 20
// servers each (ids 1-20 and 21-40, named "web-<id>"), each with 15 sites (ids server id * 100
// + 0..14, named "site-<id>.test").
std::vector<ForgeOrganization> large_account();

// An account of that make with other counts: `organizations` of `servers` servers each, numbered
// on from one organization to the next (the n-th, from 0, has ids n * servers + 1 to
// (n + 1) * servers), each with `sites` sites (ids server id * 100 + 0..sites-1, so at most 100).
// The organizations are "acme", "zeta", "kilo", "mira", then "org-<n>" (named alike,
// capitalized); large_account() is account_of(2, 20, 15).
std::vector<ForgeOrganization> account_of(std::size_t organizations, std::size_t servers,
                                          std::size_t sites);

// The query of a request target, percent-decoded: "a?page%5Bsize%5D=5" gives {"page[size]": "5"}.
std::map<std::string, std::string> query_of(const std::string& target);

}  // namespace quaylight::test
