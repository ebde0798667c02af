// The Forge records, the poll result and their JSON forms. One JSON form per record serves
// the Forge responses, the command results and the preferences file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quaylight::models {

struct Server {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> ip_address{};
    bool is_ready = false;
    // The Forge organization the server belongs to: its slug builds every later request path,
    // its name heads the server's group in the menu. Absent for servers listed by a legacy base.
    std::optional<std::string> organization_slug{};
    std::optional<std::string> organization_name{};
    // Which of the user's Forge accounts listed it (the account's key): ids are unique only
    // within one. Never sent by Forge; absent in a list stored by an earlier version, whose
    // records all belong to the first account.
    std::optional<std::string> account{};
    bool operator==(const Server&) const = default;
};

struct Site {
    std::uint64_t id = 0;
    std::uint64_t server_id = 0;
    std::string name;
    std::optional<std::string> deployment_status{};
    std::optional<std::string> repository{};
    std::optional<std::string> repository_branch{};
    // The organization of the site's server: server ids are unique only within one. Absent for
    // sites listed by a legacy base.
    std::optional<std::string> organization_slug{};
    // False only when Forge says the site is served without a certificate (its address then
    // starts with http://); true when Forge does not say.
    bool https = true;
    // The account that listed it, as for Server.
    std::optional<std::string> account{};
    bool operator==(const Site&) const = default;
};

struct Deployment {
    std::uint64_t id = 0;
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    std::string status;  // the service's own word, kept verbatim
    std::optional<std::string> started_at{};
    std::optional<std::string> ended_at{};
    std::optional<std::string> commit_hash{};
    std::optional<std::string> commit_author{};
    std::optional<std::string> commit_message{};
    std::optional<std::string> displayable_type{};
    bool operator==(const Deployment&) const = default;
};

struct ServersResponse {
    std::vector<Server> servers;
    bool operator==(const ServersResponse&) const = default;
};
struct SitesResponse {
    std::vector<Site> sites;
    bool operator==(const SitesResponse&) const = default;
};
struct DeploymentHistoryResponse {
    std::vector<Deployment> deployments;
    bool operator==(const DeploymentHistoryResponse&) const = default;
};

enum class DeployStatus { Deploying, Finished, Failed, Cancelled, Unknown };

// "deploying", "finished", "failed", "cancelled", "unknown"
std::string_view to_string(DeployStatus status);

struct DeployPollResult {
    std::string log;
    DeployStatus status = DeployStatus::Unknown;
    std::optional<Deployment> deployment;
    // Whole seconds (at least 1) while Forge has asked the program to wait; the rest of the
    // result then is the last one known.
    std::optional<std::uint32_t> retry_after;
    bool operator==(const DeployPollResult&) const = default;
};

// Reading. T is one of Server, Site, Deployment, ServersResponse, SitesResponse,
// DeploymentHistoryResponse. Any violation fails the whole read with a one-line description
// of what was wrong (the caller decides how much of it to show).
template <class T>
std::expected<T, std::string> read(std::string_view json_text);
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value);

// Writing: every key of the record's field table, in the table's order, absent optional texts
// as null. The table is the one the reader uses, so a new field is one edit.
nlohmann::ordered_json to_json(const Server& server);
nlohmann::ordered_json to_json(const Site& site);
nlohmann::ordered_json to_json(const Deployment& deployment);
// Exactly "log", "status", "deployment" and "retry_after" (each null when there is none).
nlohmann::ordered_json to_json(const DeployPollResult& result);

// The pending deploy request: {"serverId", "serverName", "siteId", "siteName"}, keys sorted.
nlohmann::json make_deploy_request(std::uint64_t server_id, std::string server_name,
                                   std::uint64_t site_id, std::string site_name);

}  // namespace quaylight::models
