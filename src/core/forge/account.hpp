// A Forge account as the program knows it: where its API is and which generation that API
// speaks, or the mock service that stands in for Forge (QUAYLIGHT_MOCK), and which of the user's
// accounts it is (its key; a user may hold several logins, each with its own token). Handed to
// everything that asks Forge (the commands' service, the request budget, the monitors) in place
// of a base URL; the token is kept apart, in the secret store. A value: any thread.
#pragma once

#include <string>
#include <string_view>

namespace quaylight {

class ForgeAccount {
  public:
    enum class Kind { Forge, Mock };

    // The account at this API base URL, every trailing "/" stripped. A path ending in /api/v1
    // is the legacy API; anything else the current one.
    static ForgeAccount at(std::string_view base_url);
    // The mock service, with the base URL it would otherwise have used (shown nowhere).
    static ForgeAccount mock(std::string_view base_url = {});

    Kind kind() const { return kind_; }
    bool is_mock() const { return kind_ == Kind::Mock; }
    // Forge needs a token; the mock service takes any, or none.
    bool needs_token() const { return kind_ == Kind::Forge; }
    const std::string& base_url() const { return base_url_; }
    bool legacy() const { return legacy_; }
    // Stable while the account exists: what caches, request budgets and monitors are keyed by
    // beside the token. Never the token itself: the base URL ("mock" for the mock service),
    // then "#" and the user's account when it names one.
    const std::string& key() const { return key_; }
    // The user's account this is ("a1", "a2", ...); empty for the endpoint alone.
    const std::string& id() const { return id_; }
    // The same endpoint as the user's account `id`.
    ForgeAccount with_id(std::string id) const;

    bool operator==(const ForgeAccount&) const = default;

  private:
    ForgeAccount(Kind kind, std::string_view base_url);

    Kind kind_ = Kind::Forge;
    std::string base_url_;
    bool legacy_ = false;
    std::string key_;
    std::string id_;
};

}  // namespace quaylight
