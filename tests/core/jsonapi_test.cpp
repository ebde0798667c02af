// Reading the current API's documents: a table of the shapes Forge sends, including the nulls
// and quirks seen in the wild.
#include "forge/jsonapi.hpp"

#include <gtest/gtest.h>

namespace quaylight::forge::jsonapi {
namespace {

using models::Deployment;
using models::Server;
using models::Site;

// read_servers gets the organization from its caller, so both strings appear in the expected
// servers although the bodies carry no attribute for them.
const Organization acme{"acme-co", "Acme Co"};

// A refused id yields an error instead of a value, so malformed text cannot pass for a genuine id
// 0.
TEST(ParseId, AcceptsDecimalStringsInRangeOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    // The bounds are those of an unsigned 64-bit integer: 2^64 - 1 ends in 615 and is read, while
    // the 21-digit row is refused rather than wrapped or cut short. Signs, blanks, fractions,
    // exponents and hex prefixes are refused too, where a lenient parser would stop early and
    // return, say, 1 for "1e3".
    const Case cases[] = {
        {"0", 0},
        {"58120931", 58120931},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},  // one past the range
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"123456789012345678901", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parse_id(c.text);
        // This asks whether a value is expected, not whether it is nonzero: the "0" row holds an
        // engaged optional and takes the success branch.
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(*parsed, *c.expected) << c.text;
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

struct ServerCase {
    const char* name;
    const char* body;
    // An empty vector differs from nullopt: {"data":[]} is a successful read of no servers.
    std::optional<std::vector<Server>> expected;  // nullopt: the read fails
    // Compared for successful reads only; in a failing row it is just a filler.
    std::optional<std::string> next_cursor;
};

// Builds an expected server with the organization members already set to acme's values, so a row
// spells out only what its body decides.
Server stamped(std::uint64_t id, std::string name, std::optional<std::string> ip, bool ready) {
    return Server{id, std::move(name), std::move(ip), ready, "acme-co", "Acme Co"};
}

TEST(ReadServers, Table) {
    // Absent and null are not interchangeable here: a missing is_ready reads as false, but an
    // explicit null fails the read, whereas ip_address may be either and gives nullopt. The id
    // comes from the resource's own "id", which must be a string; the second row has no id among
    // its attributes and still reads as 8. Its cursor is the text of meta.next_cursor, not the
    // address under links.
    const ServerCase cases[] = {
        {"fresh server: nulls in documented non-null fields are ignored",
         R"({"data":[{"id":"7","type":"servers","attributes":{"id":7,"name":"web","ip_address":null,
            "is_ready":false,"revoked":null,"connection_status":null}}],
            "links":[],"meta":{"next_cursor":null}})",
         std::vector{stamped(7, "web", std::nullopt, false)}, std::nullopt},
        {"a further page and links as an object",
         R"({"data":[{"id":"8","attributes":{"name":"db","ip_address":"10.0.0.8","is_ready":true}}],
            "links":{"next":"https://forge.laravel.com/api/orgs/acme-co/servers?page%5Bcursor%5D=x"},
            "meta":{"per_page":30,"next_cursor":"eyJzZXJ2ZXJzLmlkIjozMH0","prev_cursor":null}})",
         std::vector{stamped(8, "db", "10.0.0.8", true)}, "eyJzZXJ2ZXJzLmlkIjozMH0"},
        {"no meta at all: a single page", R"({"data":[]})", std::vector<Server>{}, std::nullopt},
        {"is_ready missing reads as not ready",
         R"({"data":[{"id":"9","attributes":{"name":"x"}}]})",
         std::vector{stamped(9, "x", std::nullopt, false)}, std::nullopt},
        {"numeric id is refused", R"({"data":[{"id":7,"attributes":{"name":"web"}}]})",
         std::nullopt, std::nullopt},
        {"id with a sign is refused", R"({"data":[{"id":"-7","attributes":{"name":"web"}}]})",
         std::nullopt, std::nullopt},
        {"null is_ready is refused",
         R"({"data":[{"id":"7","attributes":{"name":"web","is_ready":null}}]})", std::nullopt,
         std::nullopt},
        {"missing name", R"({"data":[{"id":"7","attributes":{}}]})", std::nullopt, std::nullopt},
        {"missing attributes", R"({"data":[{"id":"7"}]})", std::nullopt, std::nullopt},
        {"the legacy envelope", R"({"servers":[]})", std::nullopt, std::nullopt},
        {"data as an object", R"({"data":{}})", std::nullopt, std::nullopt},
        {"next_cursor of the wrong type", R"({"data":[],"meta":{"next_cursor":5}})", std::nullopt,
         std::nullopt},
        {"not JSON", "<html>", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = read_servers(c.body, acme);
        // A failed read has no page to look into, so the row ends here.
        if (!c.expected) {
            EXPECT_FALSE(page);
            continue;
        }
        ASSERT_TRUE(page) << page.error();
        // Comparing whole vectors checks the number and order of servers as well as each member.
        EXPECT_EQ(page->items, *c.expected);
        // nullopt stands for the last page, whether next_cursor is null or the document has no
        // meta.
        EXPECT_EQ(page->next_cursor, c.next_cursor);
    }
}

TEST(ReadSites, Table) {
    struct Case {
        const char* name;
        const char* body;
        // Set when the request was for one server, which then owns the sites read; nullopt makes
        // the reader take the server from each site's relationships.
        std::optional<std::uint64_t> server_id;
        std::optional<Site> expected;
    };
    // Repository members are read separately, so a repository object with a null url and branch
    // still gives a valid site, while a repository that is a plain string fails the read. In the
    // row with server_id 99 the request's 7 wins. For https, false alone changes the site: the
    // string "no" leaves the member at its default, which the expected value gets by omitting the
    // last initializers.
    const Case cases[] = {
        {"server id from the request; repository object; capitalised status kept",
         R"({"data":[{"id":"11","type":"sites","attributes":{"name":"a.test","deployment_status":"Deploying",
            "repository":{"provider":"github","url":"acme/shop","branch":"main","status":"installed"},
            "aliases":null,"shared_paths":[]}}],"links":[]})",
         7, Site{11, 7, "a.test", "Deploying", "acme/shop", "main"}},
        {"fresh site: null status and null repository members",
         R"({"data":[{"id":"12","attributes":{"name":"b.test","deployment_status":null,
            "repository":{"provider":"github","url":null,"branch":null,"status":null}}}]})",
         7, Site{12, 7, "b.test", std::nullopt, std::nullopt, std::nullopt}},
        {"no repository key, null repository both read as absent",
         R"({"data":[{"id":"13","attributes":{"name":"c.test","repository":null}}]})", 7,
         Site{13, 7, "c.test", std::nullopt, std::nullopt, std::nullopt}},
        {"per-organization list: server id from relationships",
         R"({"data":[{"id":"14","attributes":{"name":"d.test"},
            "relationships":{"server":{"data":{"type":"servers","id":"70"}}}}]})",
         std::nullopt, Site{14, 70, "d.test", std::nullopt, std::nullopt, std::nullopt}},
        {"per-organization list without the relationship fails",
         R"({"data":[{"id":"14","attributes":{"name":"d.test"}}]})", std::nullopt, std::nullopt},
        {"relationship id as a number fails",
         R"({"data":[{"id":"14","attributes":{"name":"d.test"},
            "relationships":{"server":{"data":{"id":70}}}}]})",
         std::nullopt, std::nullopt},
        {"repository as a legacy string fails",
         R"({"data":[{"id":"15","attributes":{"name":"e.test","repository":"acme/shop"}}]})", 7,
         std::nullopt},
        {"a site's own server_id key is not trusted over the request",
         R"({"data":[{"id":"16","attributes":{"name":"f.test","server_id":99}}]})", 7,
         Site{16, 7, "f.test", std::nullopt, std::nullopt, std::nullopt}},
        {"https false: served without a certificate",
         R"({"data":[{"id":"17","attributes":{"name":"g.test","https":false}}]})", 7,
         Site{17, 7, "g.test", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}},
        {"https true, null or of another type keeps https",
         R"({"data":[{"id":"18","attributes":{"name":"h.test","https":"no"}}]})", 7,
         Site{18, 7, "h.test", std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = read_sites(c.body, c.server_id);
        if (!c.expected) {
            EXPECT_FALSE(page);
            continue;
        }
        ASSERT_TRUE(page) << page.error();
        // Fatal, because the next line indexes the first item and an empty page would make that
        // invalid.
        ASSERT_EQ(page->items.size(), 1u);
        EXPECT_EQ(page->items[0], *c.expected);
    }
}

// Server 7 and site 11 are arguments in these calls; the bodies name neither, so the expected
// deployments show that the reader fills them in from the caller.
TEST(ReadDeployments, QueuedFinishedAndBrokenShapes) {
    // As recorded right after a deploy: queued, no times, commit filled.
    auto created = read_deployment(
        R"({"data":{"id":"501","type":"deployments","attributes":{"status":"queued","type":"API",
            "started_at":null,"ended_at":null,"commit":{"hash":"abc","author":"Ada",
            "message":"Fix\nmore","branch":"main"},"created_at":"2026-05-24T14:11:01.000000Z"}}})",
        7, 11);
    ASSERT_TRUE(created) << created.error();
    // The outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces. "API" comes from the type attribute, not from the resource type "deployments" one
    // level up, and the JSON escape in the message becomes a real newline.
    EXPECT_EQ(*created, (Deployment{501, 7, 11, "queued", std::nullopt, std::nullopt, "abc", "Ada",
                                    "Fix\nmore", "API"}));

    // The first entry has a commit object whose members are all null, the second has no commit or
    // times at all; both must be read.
    auto list = read_deployments(
        R"({"data":[{"id":"3","attributes":{"status":"finished","started_at":"t1","ended_at":"t2",
            "commit":{"hash":null,"author":null,"message":null,"branch":null},"type":"Installation"}},
            {"id":"2","attributes":{"status":"failed-build"}}],"links":[],"meta":{"next_cursor":null}})",
        7, 11);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[0], (Deployment{3, 7, 11, "finished", "t1", "t2", std::nullopt,
                                          std::nullopt, std::nullopt, "Installation"}));
    // The status is kept as the text that was sent, hyphen included, and not mapped to a fixed set
    // here.
    EXPECT_EQ(list->items[1].status, "failed-build");

    // The ids passed stay valid throughout, so it is the body that makes each read fail. The
    // fourth text would be a valid entry in a list: a reader of one deployment must not quietly
    // take the first element of an array.
    for (const char* broken : {
             R"({"data":{"id":"1","attributes":{}}})",                             // no status
             R"({"data":{"id":"1","attributes":{"status":null}}})",                // null status
             R"({"data":{"id":"1","attributes":{"status":"x","commit":"abc"}}})",  // flat commit
             R"({"data":[{"id":"1","attributes":{"status":"x"}}]})",               // list for one
             R"({"deployments":[]})",
         }) {
        EXPECT_FALSE(read_deployment(broken, 7, 11)) << broken;
    }
}

TEST(ReadLatestDeployments, SiteListsAndServerDeployments) {
    // A site list with include=latestDeployment: one site with its newest deployment (the other
    // included resource is skipped), one without any.
    const char* sites = R"({"data": [
        {"id": "11", "attributes": {"name": "a.test"}, "relationships": {
            "latestDeployment": {"data": {"type": "deployments", "id": "90"}}}},
        {"id": "12", "attributes": {"name": "b.test"}, "relationships": {
            "latestDeployment": {"data": null}}}],
      "included": [{"id": "7", "type": "servers", "attributes": {}},
                   {"id": "90", "type": "deployments", "attributes": {"status": "Deploying",
                    "started_at": null, "commit": {"hash": "abc"}}}],
      "links": [], "meta": {"next_cursor": "c2"}})";
    // The reader joins two parts of the document: site 11 names deployment 90 in its relationship,
    // and the status is found in the "included" entry with that id.
    auto page = read_sites_latest(sites, 7);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(page->next_cursor, "c2");
    // The checks below dereference latest, so the test has to stop here if the join found nothing.
    ASSERT_TRUE(page->items[0].latest);
    EXPECT_EQ(page->items[0].latest->id, 90u);
    EXPECT_EQ(page->items[0].latest->status, "Deploying");
    // The included deployment states neither owner: 11 comes from the site that refers to it, and
    // 7 from the argument.
    EXPECT_EQ(page->items[0].latest->site_id, 11u);
    EXPECT_EQ(page->items[0].latest->server_id, 7u);
    // A null relationship means that the site has no deployment; the site stays in the page with
    // latest empty.
    EXPECT_FALSE(page->items[1].latest);

    // A reference that cannot be resolved fails the whole read instead of leaving latest empty,
    // which would look the same as a site that was never deployed.
    const char* broken[] = {
        // named but not included
        R"({"data": [{"id": "11", "attributes": {"name": "a"}, "relationships": {
            "latestDeployment": {"data": {"id": "90"}}}}]})",
        // included is not an array
        R"({"data": [], "included": {}})",
        // the relationship's data is neither an object nor null
        R"({"data": [{"id": "11", "attributes": {"name": "a"}, "relationships": {
            "latestDeployment": {"data": "90"}}}]})",
    };
    for (const char* text : broken) EXPECT_FALSE(read_sites_latest(text, 7)) << text;

    // A server's recent deployments name their sites; one that does not fails the read.
    auto recent = read_server_deployments(
        R"({"data": [{"id": "91", "attributes": {"status": "queued"},
                      "relationships": {"site": {"data": {"type": "sites", "id": "12"}}}}]})",
        7);
    ASSERT_TRUE(recent) << recent.error();
    // Here the direction is reversed: the deployment points to its site, so 12 comes from the
    // relationship and only the server is given by the caller.
    EXPECT_EQ(recent->items[0].site_id, 12u);
    EXPECT_EQ(recent->items[0].server_id, 7u);
    EXPECT_FALSE(read_server_deployments(
        R"({"data": [{"id": "91", "attributes": {"status": "queued"}}]})", 7));
}

TEST(ReadOrganizationsAndOutput, Shapes) {
    auto orgs = read_organizations(
        R"({"data":[{"id":"1","type":"organizations","attributes":{"name":"Acme Co","slug":"acme-co",
            "created_at":null}},{"id":"2","attributes":{"name":"Side","slug":"side"}}],"links":[],
            "meta":{"next_cursor":null}})");
    ASSERT_TRUE(orgs) << orgs.error();
    // Items hold the slug first, then the name; the ids 1 and 2 are not kept.
    EXPECT_EQ(orgs->items, (std::vector<Organization>{{"acme-co", "Acme Co"}, {"side", "Side"}}));
    // The slug, not the id, builds the paths: an organization without one is unusable.
    EXPECT_FALSE(read_organizations(R"({"data":[{"id":"1","attributes":{"name":"A"}}]})"));
    // An empty slug is refused like a missing one.
    EXPECT_FALSE(
        read_organizations(R"({"data":[{"id":"1","attributes":{"name":"A","slug":""}}]})"));

    auto output = read_output(
        R"({"data":{"id":"9","type":"deploymentOutputs","attributes":{"output":"line\r\n\u001b[32mok"}}})");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, "line\r\n\x1b[32mok");
    auto empty = read_output(R"({"data":{"id":"9","attributes":{"output":null}}})");
    // Null output is a success with an empty string, so a caller can tell "nothing written yet"
    // from a failed read.
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(read_output("Deploying...\n"));  // the legacy plain-text log
}

// error_message returns an optional and reports no failure of its own, so it can be given any
// error body. Fields beside "message" do not disturb it.
TEST(ErrorMessage, OnlyAStringMessageOfAnObject) {
    EXPECT_EQ(error_message(R"({"message":"Too Many Attempts."})"), "Too Many Attempts.");
    EXPECT_EQ(error_message(R"({"message":"x","errors":{"a":["b"]}})"), "x");
    EXPECT_EQ(error_message(R"({"message":5})"), std::nullopt);
    EXPECT_EQ(error_message("<html>Service Unavailable</html>"), std::nullopt);
    // The word "message" as an array element is not a member of that name, so it gives nothing.
    EXPECT_EQ(error_message(R"(["message"])"), std::nullopt);
}

}  // namespace
}  // namespace quaylight::forge::jsonapi
