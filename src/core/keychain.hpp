// The secret store that keeps the Forge API token (the Secret Service on Linux, the Keychain
// on macOS). The token is never written anywhere else.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace quaylight::keychain {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored token, or none: a missing item, a refused access, an unreachable service or
    // data that is not valid UTF-8 all give none. Never blocks on a password prompt.
    virtual std::optional<std::string> get_token() = 0;
    // Creates or replaces the one item. Errors begin "Keychain error: " (the item could not be
    // addressed) or "Failed to save token: " (the write was refused).
    virtual std::expected<void, std::string> set_token(const std::string& token) = 0;
};

}  // namespace quaylight::keychain
