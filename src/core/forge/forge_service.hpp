// What the page commands ask of an account's Forge: its servers and sites, a site's latest
// deployments and the log of one, a deploy, a reset of a site's deployment state. One service per
// account kind: Forge's through ApiClient, or the mock service's (forge/mock.hpp); the commands
// never ask which. Callbacks are called once, from any thread; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forge/account.hpp"
#include "forge/api_client.hpp"

namespace quaylight {

class MockState;

class ForgeService {
  public:
    virtual ~ForgeService() = default;
    // Every server the token sees, and the organizations that refused.
    virtual void server_listing(const std::string& token,
                                ApiCallback<ServerListing> done) const = 0;
    // The sites of these servers.
    virtual void all_sites(const std::string& token, std::vector<models::Server> servers,
                           ApiCallback<std::vector<models::Site>> done) const = 0;
    // The site's deployments, newest first, at most `limit` of them where the API pages.
    virtual void deployment_history(const std::string& token, const SiteRef& site,
                                    ApiCallback<std::vector<models::Deployment>> done,
                                    std::size_t limit) const = 0;
    // Starts a deployment of the site.
    virtual void deploy(const std::string& token, const SiteRef& site,
                        ApiCallback<DeployStarted> done) const = 0;
    // The token's user's name, where the token may read it; none where it may not (a token
    // without the scope user:view, a legacy base).
    virtual void user_name(const std::string& token,
                           ApiCallback<std::optional<std::string>> done) const = 0;
    // The output of one deployment, as Forge keeps it (escape sequences and all).
    virtual void deployment_output(const std::string& token, const SiteRef& site,
                                   std::uint64_t deployment_id,
                                   ApiCallback<std::string> done) const = 0;
    // Drops the site's deployment state at Forge (ApiClient::reset_deployment_state).
    virtual void reset_deployment_state(const std::string& token, const SiteRef& site,
                                        ApiCallback<void> done) const = 0;
};

// The account's service: Forge's at its base URL, its requests waiting in the budget at
// `priority`, or the mock's over `mock` (which must outlive it).
std::shared_ptr<const ForgeService> service_for(const ForgeAccount& account, MockState& mock,
                                                Priority priority = Priority::User);

}  // namespace quaylight
