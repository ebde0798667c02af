#include "forge/forge_service.hpp"

#include <utility>

#include "forge/mock.hpp"

namespace quaylight {

namespace {

class ApiService : public ForgeService {
  public:
    explicit ApiService(const ForgeAccount& account) : client_(account) {}

    void server_listing(const std::string& token, ApiCallback<ServerListing> done) const override {
        client_.fetch_server_listing(token, std::move(done));
    }
    void all_sites(const std::string& token, std::vector<models::Server> servers,
                   ApiCallback<std::vector<models::Site>> done) const override {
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

  private:
    ApiClient client_;
};

}  // namespace

std::shared_ptr<const ForgeService> service_for(const ForgeAccount& account, MockState& mock) {
    // The first mock account lists the mock's own tables, every other the client's.
    if (account.is_mock())
        return mock_service(mock,
                            account.id() != MockState::first_account && !account.id().empty());
    return std::make_shared<const ApiService>(account);
}

}  // namespace quaylight
