// Writing the records to JSON. Reading lives in models_read.cpp.
#include "forge/models.hpp"

#include <utility>

namespace quaylight::models {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    if (text) {
        return *text;
    }
    return nullptr;
}

}  // namespace

std::string_view to_string(DeployStatus status) {
    switch (status) {
        case DeployStatus::Deploying:
            return "deploying";
        case DeployStatus::Finished:
            return "finished";
        case DeployStatus::Failed:
            return "failed";
        case DeployStatus::Cancelled:
            return "cancelled";
        case DeployStatus::Unknown:
            break;
    }
    return "unknown";
}

nlohmann::ordered_json to_json(const Server& server) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = server.id;
    out["name"] = server.name;
    out["ip_address"] = optional_text(server.ip_address);
    out["is_ready"] = server.is_ready;
    return out;
}

nlohmann::ordered_json to_json(const Site& site) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = site.id;
    out["server_id"] = site.server_id;
    out["name"] = site.name;
    out["deployment_status"] = optional_text(site.deployment_status);
    out["repository"] = optional_text(site.repository);
    out["repository_branch"] = optional_text(site.repository_branch);
    return out;
}

nlohmann::ordered_json to_json(const Deployment& deployment) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = deployment.id;
    out["server_id"] = deployment.server_id;
    out["site_id"] = deployment.site_id;
    out["status"] = deployment.status;
    out["started_at"] = optional_text(deployment.started_at);
    out["ended_at"] = optional_text(deployment.ended_at);
    out["commit_hash"] = optional_text(deployment.commit_hash);
    out["commit_author"] = optional_text(deployment.commit_author);
    out["commit_message"] = optional_text(deployment.commit_message);
    out["displayable_type"] = optional_text(deployment.displayable_type);
    return out;
}

nlohmann::ordered_json to_json(const DeployPollResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["log"] = result.log;
    out["status"] = std::string(to_string(result.status));
    out["deployment"] =
        result.deployment ? to_json(*result.deployment) : nlohmann::ordered_json(nullptr);
    out["retry_after"] = result.retry_after ? nlohmann::ordered_json(*result.retry_after)
                                            : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::json make_deploy_request(std::uint64_t server_id, std::string server_name,
                                   std::uint64_t site_id, std::string site_name) {
    nlohmann::json out = nlohmann::json::object();
    out["serverId"] = server_id;
    out["serverName"] = std::move(server_name);
    out["siteId"] = site_id;
    out["siteName"] = std::move(site_name);
    return out;
}

}  // namespace quaylight::models
