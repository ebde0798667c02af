// The API tokens in the desktop's Secret Service (gnome-keyring, KWallet, KeePassXC) through
// libsecret: the original item with the attributes service="com.quaylight.app",
// account="api-token", and each further account's item with those and forge-account=<its key>.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "keychain.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace quaylight::linux_shell {

// Reading never prompts: a locked keyring reads as no token. Saving may ask the desktop to
// unlock the keyring (a prompt of the keyring's own) before it writes.
class SecretServiceStore : public keychain::SecretStore {
  public:
    using keychain::SecretStore::get_token;
    using keychain::SecretStore::set_token;
    std::optional<std::string> get_token(const std::string& item) override;
    std::expected<void, std::string> set_token(const std::string& item,
                                               const std::string& token) override;
    std::expected<void, std::string> delete_token(const std::string& item) override;
    std::string place_name() const override { return "keyring"; }
};

// Calls `changed` on the main thread whenever the Secret Service announces a change, such as
// the login keyring being unlocked after an automatic login. Main thread only.
class SecretServiceWatch {
  public:
    explicit SecretServiceWatch(std::function<void()> changed);
    ~SecretServiceWatch();
    SecretServiceWatch(const SecretServiceWatch&) = delete;
    SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

  private:
    std::function<void()> changed_;
    GDBusConnection* connection_ = nullptr;
    unsigned subscription_ = 0;
};

}  // namespace quaylight::linux_shell
