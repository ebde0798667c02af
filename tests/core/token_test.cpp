#include "token.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "state.hpp"

namespace quaylight {
namespace {

// A keyring locked at start read as no token; the token is found once it is unlocked, either
// when a command needs it or when the unlock is announced.
TEST(TokenForCommand, ReadsTheStoreAgainOnlyWhenNothingIsCached) {
    test::FakeApp app;
    app.state().adopt_stored_prefs(AppPreferences{.accounts = {AccountEntry{.key = "a1"}}});
    EXPECT_EQ(keychain::token_for_command(app, "a1"), std::nullopt);
    EXPECT_EQ(keychain::token_for_command(app, "a9"), std::nullopt) << "no such account";
    EXPECT_TRUE(app.menus().empty());

    app.secrets.stored = "unlocked-token";
    EXPECT_EQ(keychain::token_for_command(app, "a1"), "unlocked-token");
    EXPECT_EQ(app.state().get_token(), "unlocked-token");
    ASSERT_EQ(app.menus().size(), 1u) << "the menu leaves its token hint";
    EXPECT_EQ(std::get<menu::Item>(app.menus()[0].entries[1]).id, "no-servers");

    // Cached now: the store is not asked again.
    app.secrets.stored = "changed-outside";
    EXPECT_EQ(keychain::token_for_command(app, "a1"), "unlocked-token");
    EXPECT_EQ(app.menus().size(), 1u);
}

TEST(PickUpStoredToken, NeverReplacesATokenSavedMeanwhile) {
    test::FakeApp app;
    app.state().set_token("saved-from-settings");
    keychain::pick_up_stored_token(app, "a1", "older-stored");
    EXPECT_EQ(app.state().get_token(), "saved-from-settings");
    EXPECT_TRUE(app.menus().empty());
}

// Each account's token is read from its own item; a token in the original item with no
// account yet (saved before any preferences were) makes the first account.
TEST(ReadStoredTokens, EachAccountFromItsOwnItem) {
    test::FakeApp app;
    app.secrets.stored = "original";
    keychain::read_stored_tokens(app);
    ASSERT_EQ(app.state().accounts().size(), 1u);
    EXPECT_EQ(app.state().token_of("a1"), "original");

    app.state().adopt_stored_prefs(
        AppPreferences{.accounts = {AccountEntry{.key = "a1"},
                                    AccountEntry{.key = "a2", .own_token_item = true}}});
    app.secrets.items["a2"] = "client";
    keychain::read_stored_tokens(app);
    EXPECT_EQ(app.state().token_of("a1"), "original");
    EXPECT_EQ(app.state().token_of("a2"), "client");
}

}  // namespace
}  // namespace quaylight
