#include "token.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"

namespace quaylight {
namespace {

// A keyring locked at start read as no token; the token is found once it is unlocked, either
// when a command needs it or when the unlock is announced.
TEST(TokenForCommand, ReadsTheStoreAgainOnlyWhenNothingIsCached) {
    test::FakeApp app;
    EXPECT_EQ(keychain::token_for_command(app), std::nullopt);
    EXPECT_TRUE(app.menus().empty());

    app.secrets.stored = "unlocked-token";
    EXPECT_EQ(keychain::token_for_command(app), "unlocked-token");
    EXPECT_EQ(app.state().get_token(), "unlocked-token");
    ASSERT_EQ(app.menus().size(), 1u) << "the menu leaves its token hint";
    EXPECT_EQ(std::get<menu::Item>(app.menus()[0].entries[1]).id, "no-servers");

    // Cached now: the store is not asked again.
    app.secrets.stored = "changed-outside";
    EXPECT_EQ(keychain::token_for_command(app), "unlocked-token");
    EXPECT_EQ(app.menus().size(), 1u);
}

TEST(PickUpStoredToken, NeverReplacesATokenSavedMeanwhile) {
    test::FakeApp app;
    app.state().set_token("saved-from-settings");
    keychain::pick_up_stored_token(app, "older-stored");
    EXPECT_EQ(app.state().get_token(), "saved-from-settings");
    EXPECT_TRUE(app.menus().empty());
}

}  // namespace
}  // namespace quaylight
