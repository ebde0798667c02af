// The client against a fake of Forge's current API: organizations, cursor paging, deploys,
// the deployment operations and the error texts.
#include <chrono>
#include <ctime>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "fake_server_forge.hpp"
#include "forge/api_client.hpp"

namespace quaylight {
namespace {

using namespace std::chrono_literals;
using models::Server;
using models::Site;
using test::FakeForge;
using test::ForgeDeployment;
using test::ForgeServer;
using test::ForgeSite;
using test::RecordedRequest;
using test::Reply;

// Turns one callback-style client call into a blocking one: `start` receives the completion
// callback, and the caller waits on the future until that callback has delivered its result. The
// callback may run before `start` returns or later on another thread. There is no timeout, so a
// call that drops its callback hangs the test, and one that answers twice makes set_value throw.
template <class T, class Start>
ApiResult<T> await(Start start) {
    // The promise sits behind a shared_ptr because a std::promise can only be moved, which would
    // make the lambda below uncopyable; this way every copy of the callback fulfils the same
    // promise.
    auto promise = std::make_shared<std::promise<ApiResult<T>>>();
    auto future = promise->get_future();
    start([promise](ApiResult<T> result) { promise->set_value(std::move(result)); });
    return future.get();
}

// Builds servers with consecutive ids from `first_id`, each with `sites` sites. The ids are
// derived, not arbitrary, so that a site id in an expectation tells which server it belongs to.
std::vector<ForgeServer> servers_with_sites(std::uint64_t first_id, int servers, int sites) {
    std::vector<ForgeServer> out;
    for (int s = 0; s < servers; ++s) {
        ForgeServer server{
            first_id + s, "srv" + std::to_string(first_id + s), "10.0.0.1", true, {}};
        for (int i = 0; i < sites; ++i) {
            // Server 51 gets the sites 5100 to 5104 when `sites` is 5. The ids of two servers stay
            // apart as long as a server has no more than 100 sites.
            const std::uint64_t id = (first_id + s) * 100 + i;
            server.sites.push_back(
                {id, "site" + std::to_string(id) + ".test", std::nullopt, "acme/app", "main"});
        }
        out.push_back(std::move(server));
    }
    return out;
}

// Gives each test a fresh fake Forge and a client pointed at it. "acme" has the servers 1 to 4
// with two sites each (8 sites), "side-project" has 50 and 51 with five each (10 sites); the
// counts and ids expected below follow from these numbers.
class CurrentApiTest : public ::testing::Test {
  protected:
    CurrentApiTest() {
        // The fake caps its pages at three entries whatever size is asked for, so even these short
        // lists need cursors: acme's four servers come as 3 + 1, while side-project's two fit in
        // one page.
        forge.page_cap = 3;
        forge.organizations = {{"acme", "Acme", servers_with_sites(1, 4, 2)},
                               {"side-project", "Side Project", servers_with_sites(50, 2, 5)}};
    }
    // Shortcut for tests that only need the servers. It drops the listing's `refused` part, so a
    // test about organizations left out has to call fetch_server_listing itself.
    ApiResult<std::vector<Server>> servers() {
        auto listing = await<ServerListing>(
            [&](auto done) { client.fetch_server_listing(forge.token, done); });
        if (!listing) return std::unexpected(std::move(listing.error()));
        return std::move(listing->servers);
    }
    // The requests in the order the fake received them, query string included. An index into this
    // list is also the number of requests that came before, which is how later tests find the
    // first request of a second walk.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& request : forge.requests()) out.push_back(request.path);
        return out;
    }

    // The order of these three members matters: the client's initializer reads the fake's URL and
    // takes the engine, so both must be constructed first, and the client is destroyed before
    // either of them.
    FakeForge forge;
    http::Engine engine;
    // The extra slash is deliberate. The paths expected below have no doubled slash, so each
    // request also checks that the base URL was trimmed.
    ApiClient client{ForgeAccount::at(forge.base_url() + "/"), engine};
};

// The generation is read from the last path segment as a whole, after trailing slashes are
// trimmed: "/api/v1//" is legacy, while "/api/v10" is not, although it starts with the same
// characters.
TEST_F(CurrentApiTest, DefaultBaseIsNotLegacyAndV1IsLegacy) {
    EXPECT_FALSE(client.legacy());
    EXPECT_TRUE(ApiClient(ForgeAccount::at("https://forge.example/api/v1//"), engine).legacy());
    EXPECT_FALSE(ApiClient(ForgeAccount::at("https://forge.example/api/v10"), engine).legacy());
}

// Checks both the merged result and the exact sequence of requests. Servers keep the order of
// their organizations and, within one, of its pages: 1, 2, 3 from acme's first page, 4 from its
// second, then 50 and 51.
TEST_F(CurrentApiTest, ServersOfEveryOrganizationFollowingEveryPage) {
    auto listed = servers();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 6u);
    std::vector<std::uint64_t> ids;
    for (const auto& server : *listed) ids.push_back(server.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 50, 51}));
    EXPECT_EQ((*listed)[0].organization_slug, "acme");
    EXPECT_EQ((*listed)[0].organization_name, "Acme");
    EXPECT_EQ((*listed)[5].organization_slug, "side-project");
    EXPECT_EQ((*listed)[5].organization_name, "Side Project");
    // The largest page size is asked for; the cursor repeats the same query, encoded.
    EXPECT_EQ(paths(), (std::vector<std::string>{
                           "/api/orgs?page%5Bsize%5D=200",
                           "/api/orgs/acme/servers?page%5Bsize%5D=200",
                           "/api/orgs/acme/servers?page%5Bsize%5D=200&page%5Bcursor%5D=o3%3D%3D",
                           "/api/orgs/side-project/servers?page%5Bsize%5D=200",
                       }));
    // Covers the cursor request too, so a follow-up page has to carry the same headers as the
    // first.
    for (const auto& request : forge.requests()) {
        // The fake refuses plain JSON alone (406), as a strict Forge would.
        EXPECT_EQ(request.header("Accept"), "application/vnd.api+json, application/json;q=0.9");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + forge.token);
    }
}

// The two ways of listing sites must give equal results, order included, for a cached subset of
// the servers. Per organization, Forge's answer also holds sites of servers that are not cached
// (2, 4 and 50), and these must be left out: of 18 sites, 9 remain.
TEST_F(CurrentApiTest, SitesPerOrganizationAndPerServerAgree) {
    auto listed = servers();
    ASSERT_TRUE(listed);
    // Only some servers are cached, in an order of our own: the result follows it.
    std::vector<Server> cached = {(*listed)[5], (*listed)[0], (*listed)[2]};
    // Taken after the server listing, so that its requests do not count towards the cost of the
    // site listing measured below.
    const std::size_t before = forge.request_count();
    auto per_org = await<std::vector<Site>>(
        [&](auto done) { client.fetch_all_sites(forge.token, cached, done); });
    ASSERT_TRUE(per_org) << per_org.error().display();
    const std::size_t per_org_requests = forge.request_count() - before;

    // The setting applies to later calls on the same client, so the same `cached` list is now
    // fetched server by server and compared with the first result.
    client.set_site_listing(SiteListing::PerServer);
    auto per_server = await<std::vector<Site>>(
        [&](auto done) { client.fetch_all_sites(forge.token, cached, done); });
    ASSERT_TRUE(per_server) << per_server.error().display();
    EXPECT_EQ(*per_org, *per_server);

    // Reduced to (server, site) pairs to show the grouping: the five sites of server 51 come first
    // because it is first in `cached`, then those of 1 and 3.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const auto& site : *per_org) pairs.emplace_back(site.server_id, site.id);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{51, 5100},
                                                                           {51, 5101},
                                                                           {51, 5102},
                                                                           {51, 5103},
                                                                           {51, 5104},
                                                                           {1, 100},
                                                                           {1, 101},
                                                                           {3, 300},
                                                                           {3, 301}}));
    EXPECT_EQ((*per_org)[0],
              (Site{5100, 51, "site5100.test", std::nullopt, "acme/app", "main", "side-project"}));
    // acme: 8 sites in pages of 3; side-project: 10 sites in pages of 3.
    EXPECT_EQ(per_org_requests, 3u + 4u);
    const auto seen = paths();
    EXPECT_NE(std::ranges::find(seen, "/api/orgs/acme/sites?include=server&page%5Bsize%5D=200"),
              seen.end());
}

TEST_F(CurrentApiTest, AnEmptyPageEndsTheListWhateverCursorItNames) {
    // Forge has been seen sending empty pages that keep naming a new cursor.
    FakeForge endless;
    // This handler answers every path with no data and a cursor. The random part makes the cursor
    // differ between answers, so the check for repeated cursors would not be what stops the walk.
    endless.server().set_handler([](const RecordedRequest& request) {
        return Reply::json(R"({"data":[],"meta":{"next_cursor":"c)" +
                           std::to_string(request.path.size()) + std::to_string(std::rand()) +
                           R"("}})");
    });
    ApiClient endless_client(ForgeAccount::at(endless.base_url()), engine);
    auto result = await<std::vector<forge::jsonapi::Organization>>(
        [&](auto done) { endless_client.fetch_organizations(endless.token, done); });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(result->empty());
    // One request proves that the cursor of the empty page was not followed at all.
    EXPECT_EQ(endless.request_count(), 1u);
}

// Two guards against paging that does not end: one notices a cursor it has already seen, the other
// limits the number of pages when the cursors keep changing. Both give an error instead of the
// partial list.
TEST_F(CurrentApiTest, ARepeatedCursorOrEndlessPagingIsAParseError) {
    const std::string org =
        R"({"id":"1","type":"organizations","attributes":{"slug":"a","name":"A"}})";
    forge.server().route("GET", "/api/orgs?page%5Bsize%5D=200",
                         Reply::json(R"({"data":[)" + org + R"(],"meta":{"next_cursor":"same"}})"));
    // The page reached through "same" names "same" again. Following it would send this very
    // request once more, so the walk stops here.
    forge.server().route("GET", "/api/orgs?page%5Bsize%5D=200&page%5Bcursor%5D=same",
                         Reply::json(R"({"data":[)" + org + R"(],"meta":{"next_cursor":"same"}})"));
    auto repeated = servers();
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().display(), "Parse error: the list's paging repeated a cursor");

    FakeForge endless;
    // Each page holds an organization, so the rule for empty pages does not end this walk, and the
    // changing cursor keeps it clear of the repeat check. That leaves the page limit.
    endless.server().set_handler([&org](const RecordedRequest& request) {
        return Reply::json(R"({"data":[)" + org + R"(],"meta":{"next_cursor":"c)" +
                           std::to_string(request.path.size()) + std::to_string(std::rand()) +
                           R"("}})");
    });
    ApiClient endless_client(ForgeAccount::at(endless.base_url()), engine);
    // A budget of its own, so that the walk's 500 requests need not wait for Forge's minutes.
    RequestBudget roomy(BudgetLimits{.per_window = 1000});
    endless_client.set_budget(&roomy);
    auto result = await<std::vector<forge::jsonapi::Organization>>(
        [&](auto done) { endless_client.fetch_organizations(endless.token, done); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Parse error: the list's paging went past 500 pages");
    // The limit is checked before the next request goes out: 500 pages are read and a 501st is not
    // asked for.
    EXPECT_EQ(endless.request_count(), 500u);
}

// A 422 on the first page is taken as a refusal of the page size, and the same list is asked for
// again without one. The result is still complete, since the walk follows cursors whatever the
// page length.
TEST_F(CurrentApiTest, ARefusedPageSizeFallsBackToForgesDefaultForTheRestOfTheRun) {
    forge.server().route(
        "GET", "/api/orgs?page%5Bsize%5D=200",
        Reply::json(R"({"message":"The page.size may not be greater than 100."})", 422));
    auto listed = servers();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), 6u);
    // Entry 0 is the refused request with the size, entry 1 its repetition without it.
    EXPECT_EQ(paths()[1], "/api/orgs");
    // The next walk of that list does not pay for the refusal again.
    const auto before = forge.request_count();
    ASSERT_TRUE(servers());
    // `before` requests had been recorded, so this index is the first request of the second walk;
    // it starts without the size straight away.
    EXPECT_EQ(paths()[before], "/api/orgs");
}

// A 403 for one organization does not fail the listing: the servers of the others are returned,
// and the refusal is reported beside them with the organization's name, the scope needed and
// Forge's own message.
TEST_F(CurrentApiTest, ARefusedOrganizationIsLeftOutAndNamed) {
    forge.server().route("GET", "/api/orgs/acme/servers?page%5Bsize%5D=200",
                         Reply::json(R"({"message":"This action is unauthorized."})", 403));
    auto listing =
        await<ServerListing>([&](auto done) { client.fetch_server_listing(forge.token, done); });
    ASSERT_TRUE(listing) << listing.error().display();
    std::vector<std::uint64_t> ids;
    for (const auto& server : listing->servers) ids.push_back(server.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{50, 51}));
    ASSERT_EQ(listing->refused.size(), 1u);
    EXPECT_EQ(listing->refused[0].organization.slug, "acme");
    EXPECT_EQ(listing->refused[0].text,
              "Forge refused the organization Acme: Permission denied: the API token needs the "
              "scope server:view (Forge: This action is unauthorized.)");
    // Listed again, the others come just the same.
    auto listed = servers();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(listed->size(), 2u);
}

// The counterpart of a partial listing: with no organization left to list, the call returns an
// error, not an empty list that would look like an account without servers.
TEST_F(CurrentApiTest, EveryOrganizationRefusedOrTheTokenRefusedFailsTheWholeList) {
    forge.server().route("GET", "/api/orgs/acme/servers?page%5Bsize%5D=200",
                         Reply::json(R"({"message":"Server Error"})", 500));
    forge.server().route("GET", "/api/orgs/side-project/servers?page%5Bsize%5D=200",
                         Reply::json(R"({"message":"Server Error"})", 500));
    auto none = servers();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(),
              "Server error: HTTP 500 Internal Server Error - Server Error");

    // Acme still answers 500 here and comes first, yet the 401 is the error returned: it concerns
    // the token itself and so outweighs a failure of one organization.
    forge.server().route("GET", "/api/orgs/side-project/servers?page%5Bsize%5D=200",
                         Reply::json(R"({"message":"Unauthenticated."})", 401));
    auto refused = servers();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Invalid or expired API token");
}

// Server ids are not unique across organizations. Both servers here have id 7, so sites matched by
// server id alone would be mixed up or doubled; the organization has to be part of the match in
// both listing modes.
TEST_F(CurrentApiTest, EqualServerIdsInTwoOrganizationsKeepTheirOwnSites) {
    FakeForge twins;
    twins.organizations = {
        {"acme", "Acme", {{.id = 7, .name = "web", .sites = {{.id = 701, .name = "a.test"}}}}},
        {"zeta", "Zeta", {{.id = 7, .name = "web", .sites = {{.id = 702, .name = "z.test"}}}}}};
    ApiClient twins_client(ForgeAccount::at(twins.base_url()), engine);
    auto listing = await<ServerListing>(
        [&](auto done) { twins_client.fetch_server_listing(twins.token, done); });
    ASSERT_TRUE(listing) << listing.error().display();
    const std::vector<Server>& listed = listing->servers;
    ASSERT_EQ(listed.size(), 2u);
    for (auto listing : {SiteListing::PerOrganization, SiteListing::PerServer}) {
        twins_client.set_site_listing(listing);
        auto sites = await<std::vector<Site>>(
            [&](auto done) { twins_client.fetch_all_sites(twins.token, listed, done); });
        ASSERT_TRUE(sites) << sites.error().display();
        ASSERT_EQ(sites->size(), 2u);
        EXPECT_EQ((*sites)[0].id, 701u);
        EXPECT_EQ((*sites)[0].organization_slug, "acme");
        EXPECT_EQ((*sites)[1].id, 702u);
        EXPECT_EQ((*sites)[1].organization_slug, "zeta");
    }
}

// Site 201 is the second site of server 2. The fake numbers new deployments from 9000, so after
// two deploys the history must start with 9001.
TEST_F(CurrentApiTest, DeployKeepsTheCreatedDeploymentAndHistoryIsNewestFirst) {
    const SiteRef site{"acme", 2, 201};
    auto started = await<DeployStarted>([&](auto done) { client.deploy(forge.token, site, done); });
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_TRUE(started->deployment);
    EXPECT_EQ(started->deployment->id, 9000u);
    EXPECT_EQ(started->deployment->status, "queued");
    EXPECT_EQ(started->deployment->server_id, 2u);
    EXPECT_EQ(started->deployment->site_id, 201u);
    auto request = forge.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/orgs/acme/servers/2/sites/201/deployments");
    EXPECT_EQ(request.body, "");

    auto second = await<DeployStarted>([&](auto done) { client.deploy(forge.token, site, done); });
    ASSERT_TRUE(second);
    auto history = await<std::vector<models::Deployment>>(
        [&](auto done) { client.deployment_history(forge.token, site, done); });
    ASSERT_TRUE(history) << history.error().display();
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0].id, 9001u);
    EXPECT_EQ(forge.requests().back().path,
              "/api/orgs/acme/servers/2/sites/201/deployments?sort=-created_at&page%5Bsize%5D=30");
}

// The status alone decides whether a deploy was started. A body that cannot be read leaves
// `deployment` empty rather than turning a deploy that Forge accepted into an error, which could
// lead the user to deploy twice.
TEST_F(CurrentApiTest, AnyTwoHundredIsADeployEvenWithoutABody) {
    forge.server().route("POST", "/api/orgs/acme/servers/2/sites/201/deployments",
                         Reply::text("<html>ok</html>", "text/html", 200));
    auto started = await<DeployStarted>([&](auto done) {
        client.deploy(forge.token, {"acme", 2, 201}, done);
    });
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->deployment);
}

// In the current API the organization is part of the path, so without one no URL can be built.
// Both calls must fail before anything is sent, as the request count of 0 confirms.
TEST_F(CurrentApiTest, ServersWithoutOrganizationCannotBeAddressed) {
    Server legacy_cached{7, "old", std::nullopt, true, std::nullopt, std::nullopt};
    auto sites = await<std::vector<Site>>(
        [&](auto done) { client.fetch_all_sites(forge.token, {legacy_cached}, done); });
    ASSERT_FALSE(sites);
    EXPECT_EQ(sites.error().display(),
              "The cached servers carry no Forge organization. Refresh servers first.");
    auto deployed = await<DeployStarted>([&](auto done) {
        client.deploy(forge.token, {std::nullopt, 7, 8}, done);
    });
    ASSERT_FALSE(deployed);
    EXPECT_EQ(deployed.error().kind, ApiError::Kind::MissingOrganization);
    EXPECT_EQ(forge.request_count(), 0u);
}

// ---- errors ----

struct ErrorCase {
    const char* name;
    Reply reply;
    // Empty when the text depends on the clock; then only its beginning and the waiting time are
    // checked.
    std::string text;
    long status;
    // Compared only when `text` is not empty, so the nullopt of the case with only a reset time is
    // not an expectation.
    std::optional<std::chrono::seconds> retry_after;
};

// Runs each refusal through the organization list, the first request of a server listing, which is
// why the 403 texts name organization:view. Also pinned: a line break in Forge's message becomes a
// space, an HTML body is not quoted, and Retry-After (42) wins over the reset time (90).
TEST_F(CurrentApiTest, ErrorTexts) {
    const std::string reset_in_90 = std::to_string(std::time(nullptr) + 90);
    const ErrorCase cases[] = {
        {"401", Reply::json(R"({"message":"Unauthenticated."})", 401),
         "Invalid or expired API token", 401, std::nullopt},
        {"403 with Forge's message",
         Reply::json(R"({"message":"Invalid scope(s) provided."})", 403),
         "Permission denied: the API token needs the scope organization:view (Forge: Invalid "
         "scope(s) provided.)",
         403, std::nullopt},
        {"403 without a body", Reply::status_only(403),
         "Permission denied: the API token needs the scope organization:view", 403, std::nullopt},
        {"404 with Forge's message", Reply::json(R"({"message":"Not\nfound."})", 404),
         "Server error: HTTP 404 Not Found - Not found.", 404, std::nullopt},
        {"422", Reply::json(R"({"message":"The given data was invalid.","errors":{}})", 422),
         "Server error: HTTP 422 Unprocessable Entity - The given data was invalid.", 422,
         std::nullopt},
        {"500 with an HTML body", Reply::text("<h1>oops</h1>", "text/html", 500),
         "Server error: HTTP 500 Internal Server Error", 500, std::nullopt},
        {"503 with Retry-After",
         Reply::json(R"({"message":"Service Unavailable"})", 503).with_header("Retry-After", "30"),
         "Forge is down for maintenance; try again in 30 seconds", 503, 30s},
        {"503 without a time", Reply::status_only(503),
         "Forge is down for maintenance; try again later", 503, std::nullopt},
        {"429 with Retry-After",
         Reply::json(R"({"message":"Too Many Attempts."})", 429)
             .with_header("Retry-After", "42")
             .with_header("X-RateLimit-Reset", reset_in_90),
         "Forge's rate limit was reached; try again in 42 seconds", 429, 42s},
        {"429 with only the reset time",
         Reply::json("{}", 429).with_header("X-RateLimit-Reset", reset_in_90), "", 429,
         std::nullopt},
        {"429 without a time", Reply::status_only(429),
         "Forge's rate limit was reached; try again in a minute", 429, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case in a budget of its own that sends a refused request once: the text a page
        // would see if Forge kept refusing, without the waits it names.
        RequestBudget budget(BudgetLimits{.sends_per_request = 1});
        client.set_budget(&budget);
        // Both with and without page[size]: a 422 on the first page drops the size once.
        forge.server().route("GET", "/api/orgs?page%5Bsize%5D=200", c.reply);
        // Needed beyond the 422 case itself: the cases share one client, which stops sending the
        // size for this list once it was refused, so the cases after it arrive at this path.
        forge.server().route("GET", "/api/orgs", c.reply);
        auto listed = servers();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().status, c.status);
        if (c.text.empty()) {
            // Counted from the reset time: 90 s, give or take the clock ticking meanwhile.
            ASSERT_TRUE(listed.error().retry_after);
            EXPECT_NEAR(static_cast<double>(listed.error().retry_after->count()), 90.0, 3.0);
            EXPECT_TRUE(listed.error().display().starts_with(
                "Forge's rate limit was reached; try again in "));
        } else {
            EXPECT_EQ(listed.error().display(), c.text);
            EXPECT_EQ(listed.error().retry_after, c.retry_after);
        }
        // The client keeps a pointer to the budget, which ends with this iteration, so it is
        // detached first.
        client.set_budget(nullptr);
    }
}

// The fixture sets no budget with a single send here, so the refused request is repeated. The
// second answer is an empty organization list, which needs no server requests: exactly two
// requests in all, at least a second apart.
TEST_F(CurrentApiTest, TooManyRequestsIsSentAgainAfterForgesWait) {
    int answered = 0;
    forge.server().set_handler([&answered](const RecordedRequest&) {
        if (answered++ == 0) return Reply::json("{}", 429).with_header("Retry-After", "1");
        return Reply::json(R"({"data":[],"meta":{"next_cursor":null}})");
    });
    const auto started = std::chrono::steady_clock::now();
    auto listed = servers();
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(forge.request_count(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "Forge's wait was kept";
}

// Narrows the token's scopes step by step so that each operation fails on its own missing scope.
// With organization:view alone, the organizations are listed but both server lists are refused,
// which fails the whole listing.
TEST_F(CurrentApiTest, ForbiddenNamesTheScopeOfEachOperation) {
    const SiteRef site{"acme", 1, 100};
    forge.set_deployments(100, {ForgeDeployment{.id = 5, .status = "finished", .output = "x"}});
    forge.scopes = {"organization:view"};
    auto listed = servers();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().display(),
              "Permission denied: the API token needs the scope server:view (Forge: Invalid "
              "scope(s) provided.)");

    forge.scopes = {"organization:view", "server:view"};
    // With no message from Forge, the part in brackets is left out of the text.
    forge.forbidden_message.clear();
    auto deployed =
        await<DeployStarted>([&](auto done) { client.deploy(forge.token, site, done); });
    ASSERT_FALSE(deployed);
    EXPECT_EQ(deployed.error().display(),
              "Permission denied: the API token needs the scope site:manage-deploys");
    auto output = await<std::string>(
        [&](auto done) { client.deployment_output(forge.token, site, 5, done); });
    ASSERT_FALSE(output);
    // For a permission error the payload holds the bare scope name, without the sentence around
    // it.
    EXPECT_EQ(output.error().payload, "site:manage-deploys");
    auto history = await<std::vector<models::Deployment>>(
        [&](auto done) { client.deployment_history(forge.token, site, done); });
    // Reading the history passes with server:view, so the refusals above come from the operation
    // and not from the site.
    EXPECT_TRUE(history);
}

// The reset is a DELETE on the site's deployment status. The fake counts the resets it carried
// out, so the count staying at 1 shows that the refused call changed nothing.
TEST_F(CurrentApiTest, ResettingTheDeploymentStateNeedsTheDeployScope) {
    const SiteRef site{"acme", 1, 100};
    auto reset = [&] {
        return await<void>(
            [&](auto done) { client.reset_deployment_state(forge.token, site, done); });
    };
    auto done = reset();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(forge.resets_of(100), 1u);
    EXPECT_EQ(forge.requests().back().method, "DELETE");
    EXPECT_EQ(forge.requests().back().path,
              "/api/orgs/acme/servers/1/sites/100/deployments/status");

    forge.scopes = {"organization:view", "server:view"};
    auto refused = reset();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Permission denied: the API token needs the scope site:manage-deploys (Forge: "
              "Invalid scope(s) provided.)");
    EXPECT_EQ(forge.resets_of(100), 1u);

    // A site of no organization is not asked about.
    const std::size_t before = forge.request_count();
    auto nowhere = await<void>([&](auto done) {
        client.reset_deployment_state(forge.token, {std::nullopt, 1, 100}, done);
    });
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, ApiError::Kind::MissingOrganization);
    EXPECT_EQ(forge.request_count(), before);
}

// A new budget has 50 requests to spare; an answer saying that 7 remain lowers that to 7. The
// empty list makes this a single request, so no later answer changes the number, and the header
// must be found whatever its case.
TEST_F(CurrentApiTest, TheBudgetReadsTheRateLimitHeadersOfEachAnswer) {
    RequestBudget budget;
    client.set_budget(&budget);
    EXPECT_EQ(budget.spare(), 50u);
    // Header names in lower case, as HTTP/2 sends them.
    forge.server().route("GET", "/api/orgs?page%5Bsize%5D=200",
                         Reply::json(R"({"data":[]})").with_header("x-ratelimit-remaining", "7"));
    ASSERT_TRUE(servers());
    EXPECT_EQ(budget.spare(), 7u) << "Forge's count of what is left bounds what may go";
    // The budget is local to this test while the client belongs to the fixture and outlives it, so
    // the pointer is cleared before the budget is destroyed.
    client.set_budget(nullptr);
}

}  // namespace
}  // namespace quaylight
