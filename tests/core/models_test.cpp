/*
 * Checks how the records are read from JSON and written back. Most read tests are tables run
 * through check_read_cases, which reads each input and compares either the whole record or a part
 * of the error text. The same rules are then checked on values that are already parsed, and on
 * ignored data nested very deep. The write tests compare exact text, so key order and explicit
 * nulls count, and sites are written and read back to show that nothing gets lost.
 */
#include "forge/models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaylight::models {
namespace {

// A read case: the input and either the expected record or a fragment of the error text.
template <class T>
struct ReadCase {
    // Goes into the failure trace together with the input, to tell the rows of a table apart.
    std::string name;
    std::string input;
    std::optional<T> expected;  // nullopt: the read must fail
    // Looked at only when expected is nullopt, so rows that succeed can leave it out. It needs to
    // be just the telling part of the message, such as the quoted field name.
    std::string error_fragment = {};
};

// Callers must name T, because it cannot be deduced from a braced list of rows. Fatal checks end
// the whole table at the first row whose outcome is the wrong way round; a wrong record or message
// lets the remaining rows run.
template <class T>
void check_read_cases(const std::vector<ReadCase<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.input);
        const auto result = read<T>(c.input);
        // Tests whether a record is expected at all, not what it holds.
        if (c.expected) {
            // Fatal, since the next line dereferences the result. The message printed on failure
            // is the reader's own error.
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(*result, *c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().find(c.error_fragment), std::string::npos) << result.error();
            EXPECT_EQ(result.error().find('\n'), std::string::npos) << "error must be one line";
        }
    }
}

TEST(ReadServer, Cases) {
    // Also what the minimal row must give: an absent is_ready reads as false and an absent
    // ip_address as nullopt.
    const Server plain{7, "web", std::nullopt, false};
    const Server full{7, "web", "10.1.2.3", true};
    // Null and absent mean the same for ip_address, but is_ready may only be absent: a null there
    // is an error, as is a number or a string. A known key given twice fails even when both values
    // are null. Keys are matched by exact case, so "ID" and "Name" count as unknown and are passed
    // over. Text after the closing brace makes the whole input invalid, although the object before
    // it is complete.
    check_read_cases<Server>({
        {"minimal", R"({"id":7,"name":"web"})", plain},
        {"all keys", R"({"id":7,"name":"web","ip_address":"10.1.2.3","is_ready":true})", full},
        {"key order irrelevant", R"({"is_ready":true,"ip_address":"10.1.2.3","name":"web","id":7})",
         full},
        {"null ip", R"({"id":7,"name":"web","ip_address":null,"is_ready":false})", plain},
        {"is_ready null", R"({"id":7,"name":"web","is_ready":null})", std::nullopt, "\"is_ready\""},
        {"is_ready as number", R"({"id":7,"name":"web","is_ready":1})", std::nullopt,
         "\"is_ready\""},
        {"is_ready as string", R"({"id":7,"name":"web","is_ready":"true"})", std::nullopt,
         "\"is_ready\""},
        {"missing id", R"({"name":"web"})", std::nullopt, "missing field \"id\""},
        {"missing name", R"({"id":7})", std::nullopt, "missing field \"name\""},
        {"null name", R"({"id":7,"name":null})", std::nullopt, "\"name\""},
        {"name as number", R"({"id":7,"name":5})", std::nullopt, "\"name\""},
        {"ip as number", R"({"id":7,"name":"web","ip_address":10})", std::nullopt,
         "\"ip_address\""},
        {"duplicate id", R"({"id":7,"name":"web","id":7})", std::nullopt, "duplicate field \"id\""},
        {"duplicate optional null", R"({"id":7,"name":"web","ip_address":null,"ip_address":null})",
         std::nullopt, "duplicate field \"ip_address\""},
        {"keys are case-sensitive", R"({"ID":7,"id":7,"Name":"x","name":"web"})", plain},
        {"array instead of object", R"([{"id":7,"name":"web"}])", std::nullopt,
         "expected a JSON object"},
        {"string instead of object", R"("web")", std::nullopt, "expected a JSON object"},
        {"empty text", "", std::nullopt, "invalid JSON"},
        {"truncated", R"({"id":7,"name":"web")", std::nullopt, "invalid JSON"},
        {"trailing garbage", R"({"id":7,"name":"web"} {})", std::nullopt, "invalid JSON"},
    });
}

TEST(ReadServer, IdentifierLimits) {
    struct IdCase {
        std::string id;
        std::optional<std::uint64_t> expected;
    };
    // The limits are those of an unsigned 64-bit number: 18446744073709551615 is the largest one
    // and one more must fail rather than wrap to 0. The rows -0, 1.0 and 1e3 are whole numbers by
    // value, yet they are refused, because an id has to be written as plain digits without sign,
    // fraction or exponent.
    const std::vector<IdCase> cases{
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1.0", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"\"1\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The id is pasted in as raw JSON, so the row with inner quotes arrives as a string and
        // the others as numbers, literals or containers.
        const auto result = read<Server>(R"({"name":"web","id":)" + c.id + "}");
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->id, *c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            // Whatever is wrong with the value, the message has to name the field.
            EXPECT_NE(result.error().find("\"id\""), std::string::npos) << result.error();
        }
    }
}

TEST(ReadSite, Cases) {
    // Only the first three fields are required. The row with a null status must give this same
    // record.
    const Site bare{1, 2, "a.example.com", std::nullopt, std::nullopt, std::nullopt};
    const Site full{1, 2, "a.example.com", "deployed", "org/app", "main"};
    check_read_cases<Site>({
        {"required only", R"({"id":1,"server_id":2,"name":"a.example.com"})", bare},
        {"null status and no repository",
         R"({"id":1,"server_id":2,"name":"a.example.com","deployment_status":null})", bare},
        {"all keys",
         R"({"id":1,"server_id":2,"name":"a.example.com","deployment_status":"deployed",)"
         R"("repository":"org/app","repository_branch":"main"})",
         full},
        {"unknown keys of every shape",
         R"({"aliases":["x",{"y":[null]}],"id":1,"http2":true,"telegram_secret":null,)"
         R"("meta":{"name":"not me","id":"nested keys are not the record's"},"server_id":2,)"
         R"("php_version":8.3,"neg":-4,"big":1e300,"name":"a.example.com","empty":{},"e":[]})",
         bare},
        {"unknown key repeated", R"({"x":1,"id":1,"x":2,"server_id":2,"name":"a.example.com"})",
         bare},
        {"missing server_id", R"({"id":1,"name":"a.example.com"})", std::nullopt,
         "missing field \"server_id\""},
        {"duplicate repository",
         R"({"id":1,"server_id":2,"name":"n","repository":"a","repository":"b"})", std::nullopt,
         "duplicate field \"repository\""},
        {"branch as array", R"({"id":1,"server_id":2,"name":"n","repository_branch":["main"]})",
         std::nullopt, "\"repository_branch\""},
        {"server_id as float", R"({"id":1,"server_id":2.0,"name":"n"})", std::nullopt,
         "\"server_id\""},
        {"unicode name", R"({"id":1,"server_id":2,"name":"caf\u00e9.example.com"})",
         Site{1, 2, "caf\xC3\xA9.example.com", std::nullopt, std::nullopt, std::nullopt}},
    });
}

TEST(ReadDeployment, Cases) {
    // The commit message holds an empty line, which checks that escaped newlines are turned into
    // real ones and kept.
    const Deployment full{5,
                          6,
                          7,
                          "finished",
                          "2025-01-01 12:00:00",
                          "2025-01-01 12:00:30",
                          "abc1234",
                          "Dev",
                          "Fix bug\n\nbody",
                          "Deployment API"};
    // Expected from two rows: one leaves the optional fields out and the other sets them all to
    // null.
    const Deployment queued{5,
                            6,
                            7,
                            "queued",
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::nullopt};
    // The status of a deployment is free text here: "queued" and even "x" are taken as they stand,
    // and only a missing or null status is an error. The last row repeats the final field, so
    // duplicates are noticed right up to the end of the object.
    check_read_cases<Deployment>({
        {"all keys",
         R"({"id":5,"server_id":6,"site_id":7,"status":"finished","started_at":"2025-01-01 12:00:00",)"
         R"("ended_at":"2025-01-01 12:00:30","commit_hash":"abc1234","commit_author":"Dev",)"
         R"("commit_message":"Fix bug\n\nbody","displayable_type":"Deployment API"})",
         full},
        {"unknown status word kept", R"({"id":5,"server_id":6,"site_id":7,"status":"queued"})",
         queued},
        {"nulls",
         R"({"id":5,"server_id":6,"site_id":7,"status":"queued","started_at":null,)"
         R"("ended_at":null,"commit_hash":null,"commit_author":null,"commit_message":null,)"
         R"("displayable_type":null})",
         queued},
        {"missing status", R"({"id":5,"server_id":6,"site_id":7})", std::nullopt,
         "missing field \"status\""},
        {"missing site_id", R"({"id":5,"server_id":6,"status":"x"})", std::nullopt,
         "missing field \"site_id\""},
        {"status null", R"({"id":5,"server_id":6,"site_id":7,"status":null})", std::nullopt,
         "\"status\""},
        {"duplicate last field",
         R"({"id":5,"server_id":6,"site_id":7,"status":"x","displayable_type":"a","displayable_type":"b"})",
         std::nullopt, "duplicate field \"displayable_type\""},
    });
}

TEST(ReadEnvelope, Servers) {
    // The second server gives no is_ready in its input, hence the false.
    const ServersResponse two{
        {Server{1, "a", std::nullopt, true}, Server{2, "b", "10.0.0.2", false}}};
    // The list must sit directly under its key at the top: the "servers" inside "meta" is ignored
    // and does not count as a duplicate. One bad element fails the whole read instead of being
    // dropped, and the message gives its position counted from zero, so a fault in the second
    // element reads "servers[1]" followed by the element's own error. An empty list is fine, but a
    // missing or null one is not.
    check_read_cases<ServersResponse>({
        {"order kept",
         R"({"servers":[{"id":1,"name":"a","is_ready":true},{"id":2,"name":"b","ip_address":"10.0.0.2"}]})",
         two},
        {"empty list", R"({"servers":[]})", ServersResponse{}},
        {"paging keys beside the list",
         R"({"links":{"next":null},"servers":[],"meta":{"servers":[1,2]},"total":0})",
         ServersResponse{}},
        {"empty object", R"({})", std::nullopt, "missing field \"servers\""},
        {"list null", R"({"servers":null})", std::nullopt, "expected an array"},
        {"list is object", R"({"servers":{}})", std::nullopt, "expected an array"},
        {"duplicate list key", R"({"servers":[],"servers":[]})", std::nullopt,
         "duplicate field \"servers\""},
        {"element not an object", R"({"servers":[{"id":1,"name":"a"},3]})", std::nullopt,
         "servers[1]"},
        {"bad second element fails all", R"({"servers":[{"id":1,"name":"a"},{"id":2}]})",
         std::nullopt, "servers[1]: missing field \"name\""},
        {"nested array element", R"({"servers":[[]]})", std::nullopt, "servers[0]"},
        {"array at top", R"([])", std::nullopt, "expected a JSON object"},
    });
}

TEST(ReadEnvelope, SitesAndDeployments) {
    // Each envelope accepts its own list key only, so a reply with "servers" is an error here
    // rather than an empty list of sites. Unknown keys inside an element are skipped as they are
    // at the top.
    check_read_cases<SitesResponse>({
        {"empty", R"({"sites":[]})", SitesResponse{}},
        {"one", R"({"sites":[{"id":1,"server_id":2,"name":"n","extra":[{"id":"x"}]}]})",
         SitesResponse{{Site{1, 2, "n", std::nullopt, std::nullopt, std::nullopt}}}},
        {"servers key is not sites", R"({"servers":[]})", std::nullopt, "missing field \"sites\""},
        {"bad id in element", R"({"sites":[{"id":-1,"server_id":2,"name":"n"}]})", std::nullopt,
         "sites[0]"},
    });
    check_read_cases<DeploymentHistoryResponse>({
        {"empty", R"({"deployments":[]})", DeploymentHistoryResponse{}},
        {"missing key", R"({"data":[]})", std::nullopt, "missing field \"deployments\""},
        {"element missing status", R"({"deployments":[{"id":1,"server_id":2,"site_id":3}]})",
         std::nullopt, "deployments[0]: missing field \"status\""},
    });
}

TEST(ReadValue, FollowsTheSameRules) {
    using nlohmann::json;
    // The ignored key holds a nested object, which must not disturb the read.
    const auto server = read_value<Server>(json::parse(R"({"id":3,"name":"s","x":[{}]})"));
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ(*server, (Server{3, "s", std::nullopt, false}));

    // Values built in code hold non-negative integers as signed numbers.
    const auto built = read_value<Site>(json{{"id", 4}, {"server_id", 5}, {"name", "n"}});
    ASSERT_TRUE(built.has_value()) << built.error();
    // A reader that took only numbers stored as unsigned would have refused this 4.
    EXPECT_EQ(built->id, 4u);

    struct Bad {
        std::string name;
        json value;
        std::string fragment;
    };
    // Here the library has already fixed the type of each number: 1.0 is stored as floating point
    // and refused although it is whole, and -1 is refused for its sign. The messages carry the
    // same parts as those for text input.
    const std::vector<Bad> bad{
        {"negative id", json{{"id", -1}, {"name", "s"}}, "\"id\""},
        {"float id", json{{"id", 1.0}, {"name", "s"}}, "\"id\""},
        {"null is_ready", json{{"id", 1}, {"name", "s"}, {"is_ready", nullptr}}, "\"is_ready\""},
        {"missing name", json{{"id", 1}}, "missing field \"name\""},
        {"not an object", json::array(), "expected a JSON object"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        const auto result = read_value<Server>(b.value);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(b.fragment), std::string::npos) << result.error();
    }

    const auto envelope = read_value<SitesResponse>(json{{"sites", json::array()}, {"meta", 1}});
    ASSERT_TRUE(envelope.has_value()) << envelope.error();
    EXPECT_TRUE(envelope->sites.empty());
    // An object without the list key fails, while the one above with an empty list succeeds.
    EXPECT_FALSE(read_value<SitesResponse>(json::object()).has_value());
}

TEST(ReadDeepNesting, IgnoredValuesOfAnyDepth) {
    // Ignored data is never descended into record by record, however deep it goes.
    const std::size_t depth = 100000;
    // All the opening brackets and then all the closing ones: 100000 arrays, each inside the one
    // before.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // The nest comes before the required keys, so the reader has to get past it to find id and
    // name.
    const std::string text = R"({"junk":)" + deep + R"(,"id":1,"name":"s"})";
    const Server expected{1, "s", std::nullopt, false};

    const auto from_text = read<Server>(text);
    ASSERT_TRUE(from_text.has_value()) << from_text.error();
    EXPECT_EQ(*from_text, expected);

    // This time the nest exists as a value in memory, and the reader must leave it alone there
    // too.
    const auto from_value = read_value<Server>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value.has_value()) << from_value.error();
    EXPECT_EQ(*from_value, expected);
}

TEST(Write, SiteRoundTrips) {
    // The first site has every optional field empty. The second has them filled, the largest
    // possible id, a server_id of zero and quotes in the branch name that must be escaped on the
    // way out and restored on the way in.
    const std::vector<Site> sites{
        {1, 2, "a.example.com", std::nullopt, std::nullopt, std::nullopt},
        {UINT64_MAX, 0, "b", "deploying", "org/app", "feature/\"quoted\""},
    };
    for (const auto& site : sites) {
        const auto text = to_json(site).dump();
        const auto back = read<Site>(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, site);
        // The same text is read once directly and once through a parsed value; both ways must end
        // in the site that was written.
        const auto from_value = read_value<Site>(nlohmann::json::parse(text));
        ASSERT_TRUE(from_value.has_value()) << from_value.error();
        EXPECT_EQ(*from_value, site);
    }
}

TEST(Write, KeysInDeclaredOrderWithNulls) {
    // The text is compared as a whole, so moving a field in the writer breaks this. An empty
    // optional is written as null, not left out, and the fields not set here, such as account,
    // appear as well.
    EXPECT_EQ(
        to_json(Server{1, "s", std::nullopt, true}).dump(),
        R"({"id":1,"name":"s","ip_address":null,"is_ready":true,"organization_slug":null,"organization_name":null,"account":null})");
    // A site that says nothing about https is written with true.
    EXPECT_EQ(
        to_json(Site{1, 2, "n", std::nullopt, "r", std::nullopt}).dump(),
        R"({"id":1,"server_id":2,"name":"n","deployment_status":null,"repository":"r","repository_branch":null,"organization_slug":null,"https":true,"account":null})");
    EXPECT_EQ(
        to_json(
            Deployment{1, 2, 3, "failed", "t0", std::nullopt, "h", std::nullopt, "m", std::nullopt})
            .dump(),
        R"({"id":1,"server_id":2,"site_id":3,"status":"failed","started_at":"t0","ended_at":null,)"
        R"("commit_hash":"h","commit_author":null,"commit_message":"m","displayable_type":null})");
}

TEST(Write, DeployPollResult) {
    EXPECT_EQ(
        to_json(DeployPollResult{"gone", DeployStatus::Unknown, std::nullopt, std::nullopt}).dump(),
        R"({"log":"gone","status":"unknown","deployment":null,"retry_after":null})");
    // retry_after is written as a bare number when it is set, and as null in the case above.
    EXPECT_EQ(to_json(DeployPollResult{"kept", DeployStatus::Cancelled, std::nullopt, 17}).dump(),
              R"({"log":"kept","status":"cancelled","deployment":null,"retry_after":17})");

    const Deployment deployment{9,
                                1,
                                2,
                                "deploying",
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt};
    const auto written =
        to_json(DeployPollResult{"a\nb", DeployStatus::Deploying, deployment, std::nullopt});
    // Collected in the order the object yields them, so the comparison below checks the order as
    // well as the names.
    std::vector<std::string> keys;
    for (const auto& item : written.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"log", "status", "deployment", "retry_after"}));
    EXPECT_EQ(written["status"], "deploying");
    // The nested deployment must look just like one written by itself. Its size of 10 shows that
    // the six empty fields are still there as nulls.
    EXPECT_EQ(written["deployment"], to_json(deployment));
    EXPECT_EQ(written["deployment"].size(), 10u);
}

// These words go into written results, and expect_script in the mock tests compares them with a
// deployment's own status, so changing one changes the data.
TEST(Write, StatusWords) {
    EXPECT_EQ(to_string(DeployStatus::Deploying), "deploying");
    EXPECT_EQ(to_string(DeployStatus::Finished), "finished");
    EXPECT_EQ(to_string(DeployStatus::Failed), "failed");
    EXPECT_EQ(to_string(DeployStatus::Cancelled), "cancelled");
    EXPECT_EQ(to_string(DeployStatus::Unknown), "unknown");
}

TEST(Write, DeployRequestKeysSorted) {
    // The site id is the largest unsigned 64-bit value, which must come out as exact digits and
    // not as a rounded or negative number.
    EXPECT_EQ(
        make_deploy_request(101, "Production US", 18446744073709551615u, "api.example.com").dump(),
        R"({"serverId":101,"serverName":"Production US","siteId":18446744073709551615,"siteName":"api.example.com"})");
}

}  // namespace
}  // namespace quaylight::models
