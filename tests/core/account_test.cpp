#include "forge/account.hpp"

#include <gtest/gtest.h>

namespace quaylight {
namespace {

struct AccountCase {
    const char* name;
    ForgeAccount account;
    const char* base_url;
    bool legacy;
    const char* key;
    bool needs_token;
};

class Accounts : public testing::TestWithParam<AccountCase> {};

// The base URL is trimmed once, the generation read from it, and caches, budgets and monitors
// all key the account the same way whichever spelling of its URL they were given.
TEST_P(Accounts, AreReadOnceFromTheirBaseUrl) {
    const auto& c = GetParam();
    EXPECT_EQ(c.account.base_url(), c.base_url);
    EXPECT_EQ(c.account.legacy(), c.legacy);
    EXPECT_EQ(c.account.key(), c.key);
    EXPECT_EQ(c.account.needs_token(), c.needs_token);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Accounts,
    testing::Values(
        AccountCase{"current", ForgeAccount::at("https://forge.laravel.com/api"),
                    "https://forge.laravel.com/api", false, "https://forge.laravel.com/api", true},
        AccountCase{"current_slashes", ForgeAccount::at("https://forge.laravel.com/api//"),
                    "https://forge.laravel.com/api", false, "https://forge.laravel.com/api", true},
        AccountCase{"legacy_slash", ForgeAccount::at("http://127.0.0.1:8080/api/v1/"),
                    "http://127.0.0.1:8080/api/v1", true, "http://127.0.0.1:8080/api/v1", true},
        AccountCase{"legacy_word_inside", ForgeAccount::at("https://x.test/api/v1/more"),
                    "https://x.test/api/v1/more", false, "https://x.test/api/v1/more", true},
        AccountCase{"mock", ForgeAccount::mock("https://forge.laravel.com/api/"),
                    "https://forge.laravel.com/api", false, "mock", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Accounts, TheSameUrlIsTheSameAccountAndTheMockIsNoneOfThem) {
    EXPECT_EQ(ForgeAccount::at("https://a.test/api/"), ForgeAccount::at("https://a.test/api"));
    EXPECT_NE(ForgeAccount::at("https://a.test/api"), ForgeAccount::at("https://b.test/api"));
    EXPECT_NE(ForgeAccount::mock("https://a.test/api"), ForgeAccount::at("https://a.test/api"));
}

// Two logins at the same Forge are two accounts: budgets and monitors keyed by the account
// never mix them, while the endpoint stays the same.
TEST(Accounts, TheUsersAccountsShareTheEndpointButNotTheKey) {
    const auto forge = ForgeAccount::at("https://a.test/api/");
    const auto first = forge.with_id("a1");
    const auto second = forge.with_id("a2");
    EXPECT_EQ(first.base_url(), "https://a.test/api");
    EXPECT_EQ(first.key(), "https://a.test/api#a1");
    EXPECT_NE(first.key(), second.key());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.id(), "a1");
    EXPECT_EQ(ForgeAccount::mock().with_id("a2").key(), "mock#a2");
    EXPECT_EQ(first.with_id("").key(), forge.key());
}

}  // namespace
}  // namespace quaylight
