// The notice at a deployment's end: its texts, its buttons and what each opens, and the only
// addresses "Open Site" may open.
#include "deploy_notice.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "state.hpp"

namespace quaylight {
namespace {

using nlohmann::json;

// One row of the table: a site's domain, whether it is served over https, and the exact address
// expected, or nullopt where the name must be refused.
struct AddressCase {
    const char* domain;
    bool https;
    std::optional<std::string> address;
};

TEST(SiteAddress, OnlyAPlainHostNameBecomesAnAddress) {
    // The accepted rows keep their spelling, so Shop-2.Example.COM is not lowercased. The refused
    // ones hold something beyond dot-separated labels of letters, digits and inner hyphens: a
    // path, a user part, a port, a scheme, a space, shell characters, an empty label, a hyphen at
    // a label's edge or non-ASCII bytes. The literal with \xbc is split in two because a hex
    // escape takes every hex digit that follows and would swallow the c of "cher".
    const AddressCase cases[] = {
        {"shop.example.com", true, "https://shop.example.com/"},
        {"shop.example.com", false, "http://shop.example.com/"},
        {"Shop-2.Example.COM", true, "https://Shop-2.Example.COM/"},
        {"localhost", true, "https://localhost/"},
        {"", true, std::nullopt},
        {"shop.example.com/admin", true, std::nullopt},
        {"evil.test@shop.example.com", true, std::nullopt},
        {"shop.example.com:8080", true, std::nullopt},
        {"javascript:alert(1)", true, std::nullopt},
        {"shop..example.com", true, std::nullopt},
        {".example.com", true, std::nullopt},
        {"example.com.", true, std::nullopt},
        {"-shop.example.com", true, std::nullopt},
        {"shop-.example.com", true, std::nullopt},
        {"shop example.com", true, std::nullopt},
        {"shop.example.com;rm -rf ~", true, std::nullopt},
        {"b\xc3\xbc"
         "cher.example",
         true, std::nullopt},
        {"site 11", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(site_address(c.domain, c.https), c.address) << c.domain;
    }
    // A DNS label holds at most 63 characters, so these two lines check both sides of the limit:
    // 64 letters are refused, 63 pass.
    EXPECT_FALSE(site_address(std::string(64, 'a') + ".test", true));
    EXPECT_TRUE(site_address(std::string(63, 'a') + ".test", true));
}

// Gives each test a fresh app that knows one server and two sites, ends a deployment through
// notify_deployment_end and then reads what the app recorded: notices, events, opened addresses
// and the pending request.
class EndNotice : public testing::Test {
  protected:
    void SetUp() override {
        app.state().update_prefs([](AppPreferences& prefs) {
            prefs.cached_servers = {models::Server{1, "web", std::nullopt, true,
                                                   std::string("acme"), std::string("Acme")}};
            models::Site plain{11, 1, "plain.example.com"};
            plain.organization_slug = "acme";
            plain.https = false;
            // The https flag stays at its default here, and the https address expected for site 12
            // rests on that; only the plain site sets it to false.
            models::Site secure{12, 1, "shop.example.com"};
            secure.organization_slug = "acme";
            prefs.cached_sites = {plain, secure};
        });
    }

    Notification ended(std::uint64_t site_id, models::DeployStatus status) {
        models::DeployPollResult result;
        result.status = status;
        models::Deployment deployment;
        deployment.id = 77;
        deployment.server_id = 1;
        deployment.site_id = site_id;
        deployment.status = std::string(models::to_string(status));
        result.deployment = deployment;
        const std::size_t before = app.notifications().size();
        notify_deployment_end(app, {std::string("acme"), 1, site_id}, result);
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return without a value and
        // do not compile in a function that returns one. The count shows that one end posts
        // exactly one notice.
        EXPECT_EQ(app.notifications().size(), before + 1);
        return app.notifications().back();
    }

    static std::vector<std::string> labels(const Notification& notice) {
        std::vector<std::string> out;
        for (const auto& action : notice.actions) out.push_back(action.label);
        return out;
    }

    // The request the Deploy Log was handed last: pending, and sent with the event.
    json handed() {
        auto pending = app.state().take_pending_deploy();
        EXPECT_TRUE(pending);
        const auto events = app.events();
        EXPECT_FALSE(events.empty());
        // Stops when either is missing, because the lines below dereference pending and call
        // back() on events.
        if (!pending || events.empty()) return {};
        EXPECT_EQ(events.back().first, "deploy-request");
        EXPECT_EQ(events.back().second, *pending);
        return *pending;
    }

    test::FakeApp app;
};

TEST_F(EndNotice, AFailureOffersItsLogAndToDeployAgainWhichOnlyAsks) {
    const auto notice = ended(12, models::DeployStatus::Failed);
    EXPECT_EQ(notice.title, "Deployment of shop.example.com failed");
    // ASSERT, as both actions are indexed below.
    ASSERT_EQ(labels(notice), (std::vector<std::string>{"Show Log", "Deploy Again"}));

    notice.actions[0].run();
    const json log = handed();
    EXPECT_EQ(log["follow"], true);
    EXPECT_EQ(log["deploymentId"], 77);
    EXPECT_EQ(log["organization"], "acme");

    notice.actions[1].run();
    // Compared as a whole object, so a leftover "follow" or "deploymentId" from the log request
    // would fail the test.
    const json again = handed();
    // The confirmation of the menu's entry: no "follow", so the page asks before deploying.
    EXPECT_EQ(again, (json{{"serverId", 1},
                           {"serverName", "web"},
                           {"siteId", 12},
                           {"siteName", "shop.example.com"},
                           {"organization", "acme"}}));
    EXPECT_TRUE(app.opened_urls().empty());
    // The click on the notice itself still shows the log.
    notice.on_click();
    EXPECT_EQ(handed()["follow"], true);
}

TEST_F(EndNotice, ASuccessOffersItsLogAndTheSiteByItsCertificate) {
    // SetUp makes site 12 https and site 11 plain http, so the same button must open a different
    // scheme for each.
    const struct {
        std::uint64_t site;
        const char* url;
    } cases[] = {{12, "https://shop.example.com/"}, {11, "http://plain.example.com/"}};
    for (const auto& c : cases) {
        const auto notice = ended(c.site, models::DeployStatus::Finished);
        ASSERT_EQ(labels(notice), (std::vector<std::string>{"Show Log", "Open Site"}));
        notice.actions[1].run();
        ASSERT_FALSE(app.opened_urls().empty());
        EXPECT_EQ(app.opened_urls().back(), c.url);
        notice.actions[0].run();
        EXPECT_EQ(handed()["siteId"], c.site);
    }
}

TEST_F(EndNotice, ButtonsStayWithinWhatEveryServiceShows) {
    // A site the lists no longer hold has no address to open; a cancelled one is only told.
    EXPECT_EQ(labels(ended(99, models::DeployStatus::Finished)),
              (std::vector<std::string>{"Show Log"}));
    // ended() still requires one notice for a cancelled deployment; it just has no buttons.
    EXPECT_TRUE(ended(12, models::DeployStatus::Cancelled).actions.empty());
    for (auto status : {models::DeployStatus::Failed, models::DeployStatus::Finished}) {
        EXPECT_LE(ended(12, status).actions.size(), 3u);
    }
}

TEST_F(EndNotice, ThePagesAreToldOfEveryEnd) {
    ended(12, models::DeployStatus::Finished);
    const auto events = app.events();
    ASSERT_FALSE(events.empty());
    // The whole payload is compared: it names the site by server, site and organization, and
    // carries no status.
    EXPECT_EQ(events.back(), (std::pair<std::string, json>{
                                 "deployment-ended",
                                 {{"serverId", 1}, {"siteId", 12}, {"organization", "acme"}}}));
}

}  // namespace
}  // namespace quaylight
