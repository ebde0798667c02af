// A followed or watched site, as the monitors, the watch, the tray and the notices name it, and
// what the tray shows of it. Values only; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace quaylight::follow {

// Keyed by organization, server and site, and by the user's account that sees it, so equal ids
// in two organizations or two accounts never mix.
struct SiteKey {
    std::optional<std::string> organization;
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    // The account's key ("a2"); empty where the program holds a single account's sites.
    std::string account{};
    auto operator<=>(const SiteKey&) const = default;
};

// "acme/1/11" (organization, server, site), "a2:acme/1/11" with an account, as the
// diagnostics log names a site.
std::string to_string(const SiteKey& site);

// One site as the tray shows it.
struct SiteActivity {
    SiteKey site;
    bool deploying = false;  // a deployment of it is followed and runs
    bool failed = false;     // its last deployment failed and its log has not been opened since
    bool operator==(const SiteActivity&) const = default;
};

}  // namespace quaylight::follow
