// Writing the records to JSON. Reading lives in models_read.cpp.
#include "forge/models.hpp"
#include "forge/models_fields.hpp"

#include <utility>

namespace quaylight::models {

namespace {

// An absent text still gets a value, JSON null, so the caller can write its key for each record
// instead of leaving it out.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    if (text) {
        return *text;
    }
    return nullptr;
}

// Each table entry's kind says which one of its member pointers is set, and only that one is
// followed. ordered_json keeps insertion order, so the keys come out in the table's order: a
// Server starts with "id", then "name".
template <class T>
nlohmann::ordered_json write_record(const T& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& field : fields::RecordFields<T>::fields) {
        const std::string key(field.name);
        switch (field.kind) {
            case fields::Kind::Id:
                out[key] = record.*(field.id);
                break;
            case fields::Kind::Text:
                out[key] = record.*(field.text);
                break;
            case fields::Kind::OptionalText:
                out[key] = optional_text(record.*(field.optional_text));
                break;
            case fields::Kind::Flag:
                out[key] = record.*(field.flag);
                break;
        }
    }
    return out;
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
        // Leaves the switch for the return below it, which also answers for a value outside the
        // enumerators.
        case DeployStatus::Unknown:
            break;
    }
    return "unknown";
}

nlohmann::ordered_json to_json(const Server& server) {
    return write_record(server);
}

nlohmann::ordered_json to_json(const Site& site) {
    return write_record(site);
}

nlohmann::ordered_json to_json(const Deployment& deployment) {
    return write_record(deployment);
}

// Built by hand because the poll result has no field table. "status" is the enum's word, while the
// nested deployment carries its own status text, so the two can differ.
nlohmann::ordered_json to_json(const DeployPollResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["log"] = result.log;
    out["status"] = std::string(to_string(result.status));
    // Both arms need one type, hence the explicit ordered_json around nullptr; it is written as
    // null.
    out["deployment"] =
        result.deployment ? to_json(*result.deployment) : nlohmann::ordered_json(nullptr);
    out["retry_after"] = result.retry_after ? nlohmann::ordered_json(*result.retry_after)
                                            : nlohmann::ordered_json(nullptr);
    return out;
}

// nlohmann::json, unlike ordered_json, keeps object keys in a sorted map, so the order of the
// assignments does not show in the output.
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
