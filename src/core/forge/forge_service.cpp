/*
 * Gives callers a ForgeService for an account, backed either by the HTTP client or by the mock.
 * ApiService is a thin adapter: it hands token, arguments and callback to the one ApiClient it
 * owns and adds no checks, caching or threads of its own. How and when a callback runs is
 * therefore decided by the client.
 */
#include "forge/forge_service.hpp"

#include <utility>

#include "forge/mock.hpp"

namespace quaylight {

namespace {

class ApiService : public ForgeService {
  public:
    ApiService(const ForgeAccount& account, Priority priority) : client_(account) {
        // Set before anyone else can hold the service. Later it could not be changed, as the
        // service is handed out as pointer to const.
        client_.set_priority(priority);
    }

    void server_listing(const std::string& token, ApiCallback<ServerListing> done) const override {
        client_.fetch_server_listing(token, std::move(done));
    }
    void all_sites(const std::string& token, std::vector<models::Server> servers,
                   ApiCallback<std::vector<models::Site>> done) const override {
        // The list and the callback are taken by value and moved on, so the caller's own copies
        // are not touched.
        client_.fetch_all_sites(token, std::move(servers), std::move(done));
    }
    void deployment_history(const std::string& token, const SiteRef& site,
                            ApiCallback<std::vector<models::Deployment>> done,
                            std::size_t limit) const override {
        client_.deployment_history(token, site, std::move(done), limit);
    }
    void deploy(const std::string& token, const SiteRef& site,
                ApiCallback<DeployStarted> done) const override {
        client_.deploy(token, site, std::move(done));
    }
    void user_name(const std::string& token,
                   ApiCallback<std::optional<std::string>> done) const override {
        client_.user_name(token, std::move(done));
    }
    void deployment_output(const std::string& token, const SiteRef& site,
                           std::uint64_t deployment_id,
                           ApiCallback<std::string> done) const override {
        client_.deployment_output(token, site, deployment_id, std::move(done));
    }
    void reset_deployment_state(const std::string& token, const SiteRef& site,
                                ApiCallback<void> done) const override {
        client_.reset_deployment_state(token, site, std::move(done));
    }

  private:
    // Held by value: each service has its own client, and so its own priority.
    ApiClient client_;
};

}  // namespace

// `mock` is used for mock accounts only and `priority` for the others only. A mock account with an
// empty id is treated like the first one. Real accounts get a new service on each call, so callers
// that want to share one must keep the pointer.
std::shared_ptr<const ForgeService> service_for(const ForgeAccount& account, MockState& mock,
                                                Priority priority) {
    // The first mock account lists the mock's own tables, every other the client's.
    if (account.is_mock())
        return mock_service(mock,
                            account.id() != MockState::first_account && !account.id().empty());
    return std::make_shared<const ApiService>(account, priority);
}

}  // namespace quaylight
