// The API token in the desktop's Secret Service (gnome-keyring, KWallet, KeePassXC) through
// libsecret: one item with the attributes service="com.quaylight.app", account="api-token".
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "keychain.hpp"

namespace quaylight::linux_shell {

class SecretServiceStore : public keychain::SecretStore {
  public:
    std::optional<std::string> get_token() override;
    std::expected<void, std::string> set_token(const std::string& token) override;
};

}  // namespace quaylight::linux_shell
