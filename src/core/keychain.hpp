// The secret store that keeps the Forge API tokens (the Secret Service on Linux, the Keychain
// on macOS). A token is never written anywhere else.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace quaylight::keychain {

// Each account's token is an item of its own. The item named "" is the original one (service
// "com.quaylight.app", account "api-token"), which the first account keeps, so an install from
// before several accounts finds its token where it was; any other name is the item of the
// account with that key (the same two attributes and one naming the account).
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The stored token, or none: a missing item, a refused access, an unreachable service or
    // data that is not valid UTF-8 all give none. Never blocks on a password prompt.
    virtual std::optional<std::string> get_token(const std::string& item) = 0;
    // Creates or replaces the item. Errors begin "<Place> error: " (the item could not be
    // addressed: "Keyring error: " on Linux, "Keychain error: " on macOS) or "Failed to save
    // token: " (the write was refused).
    virtual std::expected<void, std::string> set_token(const std::string& item,
                                                       const std::string& token) = 0;
    // Deletes the item; a missing one is no error. Errors begin "<Place> error: ".
    virtual std::expected<void, std::string> delete_token(const std::string& item) = 0;
    // What the desktop's users call the store, as the pages name it: "keyring" (Linux),
    // "Keychain" (macOS).
    virtual std::string place_name() const = 0;

    // The original item.
    std::optional<std::string> get_token() { return get_token(std::string()); }
    std::expected<void, std::string> set_token(const std::string& token) {
        return set_token(std::string(), token);
    }
};

}  // namespace quaylight::keychain
