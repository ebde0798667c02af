// A fake of Forge's current API on top of FakeServer, for tests and the benchmark:
// organizations, servers, sites and deployments served as JSON:API documents under /api, with
// cursor paging (at most `page_cap` items per page whatever page[size] asks), scoped tokens,
// Forge's error bodies and the nulls Forge sends for fresh servers, sites and queued
// deployments.
//
//   quaylight::test::FakeForge forge;
//   forge.organizations = {{"acme", "Acme", {{.id = 1, .name = "web", .sites = {{11,
//   "a.test"}}}}}}; ApiClient client(forge.base_url(), engine);   // "http://127.0.0.1:<port>/api"
//
// Paths: GET /orgs, /orgs/{o}/servers, /orgs/{o}/servers/{s}/sites, /orgs/{o}/sites (with
// include=server the sites carry relationships.server), POST and GET
// /orgs/{o}/servers/{s}/sites/{site}/deployments (GET honours sort=-created_at and page[size]),
// GET …/deployments/{d}/log. Unknown paths answer 404 {"message": ...}.
// Configure everything before the first request; `set_*` and `deployments_of` lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.hpp"

namespace quaylight::test {

struct ForgeSite {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> deployment_status{};  // null, as on a fresh site
    std::optional<std::string> repository_url{};
    std::optional<std::string> repository_branch{};
};

struct ForgeServer {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> ip_address{};
    bool is_ready = true;
    std::vector<ForgeSite> sites;
};

struct ForgeOrganization {
    std::string slug;
    std::string name;
    std::vector<ForgeServer> servers;
};

struct ForgeDeployment {
    std::uint64_t id = 0;
    std::string status = "queued";
    std::string output;
    std::optional<std::string> commit_hash{};
    std::optional<std::string> commit_author{};
    std::optional<std::string> commit_message{};
};

class FakeForge {
  public:
    FakeForge();

    std::string base_url() const { return server_.base_url() + "/api"; }
    FakeServer& server() { return server_; }

    std::vector<ForgeOrganization> organizations;
    std::string token = "forge-token";  // the only accepted bearer token
    std::set<std::string> scopes = {"organization:view", "server:view", "site:manage-deploys"};
    std::size_t page_cap = 30;
    std::chrono::milliseconds delay{0};  // before every answer
    // The 403 body's message; empty: no message key.
    std::string forbidden_message = "Invalid scope(s) provided.";

    // Deployments of a site, oldest first (as Forge lists them without sort).
    void set_deployments(std::uint64_t site_id, std::vector<ForgeDeployment> deployments);
    std::vector<ForgeDeployment> deployments_of(std::uint64_t site_id) const;

    std::size_t request_count() const { return server_.request_count(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

  private:
    Reply answer(const RecordedRequest& request);

    FakeServer server_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::vector<ForgeDeployment>> deployments_;
    std::uint64_t next_deployment_id_ = 9000;
};

// The query of a request target, percent-decoded: "a?page%5Bsize%5D=5" gives {"page[size]": "5"}.
std::map<std::string, std::string> query_of(const std::string& target);

}  // namespace quaylight::test
