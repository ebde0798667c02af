/*
 * Turns JSON:API bodies into the client's models, with failures returned as text that names the
 * path of the offending value. The list readers share read_page, which checks the document, calls
 * a small reader per resource and takes the next cursor; single resources go through single_data.
 * Below them, helpers read one member each and separate what must be there from what may be
 * missing or null. They hand around pointers into the parsed document, so that document must
 * outlive them, and the models copy what they keep. The first error ends the read, so no partial
 * result is returned.
 */
#include "forge/jsonapi.hpp"

#include <charconv>
#include <exception>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

namespace quaylight::forge::jsonapi {

namespace {

using nlohmann::json;

// Turns the parser's exception into an error value; the parser's own message is dropped. An empty
// body fails here too.
Read<json> parse(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const std::exception&) {
        return std::unexpected(std::string("invalid JSON"));
    }
}

// The articles are part of the words, as they are put straight into a sentence by wrong(). The
// default covers the integer and floating-point types alike.
std::string_view describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::string:
            return "a string";
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        default:
            return "a number";
    }
}

// For a number at data[2].id this gives "data[2].id: expected a string, found a number".
std::string wrong(std::string_view where, std::string_view expected, const json& found) {
    return std::string(where) + ": expected " + std::string(expected) + ", found " +
           std::string(describe(found));
}

// Members of a resource, each in its own small reader so that an error names its path.
const json* member(const json& object, std::string_view key) {
    // A null pointer means the key is missing; a JSON null gives a pointer to a null value, and
    // callers that treat both alike test for both. The pointer is valid only while the document
    // lives unchanged.
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Ids must be JSON strings holding decimal digits; a JSON number is refused. The path is put
// before the text of parse_id, as in `data[0].id: not a decimal id: "x7"`.
Read<std::uint64_t> id_at(const json& object, std::string_view where) {
    const json* id = member(object, "id");
    if (!id) return std::unexpected(std::string(where) + ": missing \"id\"");
    if (!id->is_string())
        return std::unexpected(wrong(std::string(where) + ".id", "a string", *id));
    auto parsed = parse_id(id->get_ref<const std::string&>());
    if (!parsed) return std::unexpected(std::string(where) + ".id: " + parsed.error());
    return parsed;
}

// For members that must be there: missing and null are both errors, while an empty string passes.
Read<std::string> text_at(const json& object, std::string_view key, std::string_view where) {
    const json* value = member(object, key);
    const std::string path = std::string(where) + "." + std::string(key);
    if (!value) return std::unexpected(path + ": missing");
    if (!value->is_string()) return std::unexpected(wrong(path, "a string", *value));
    return value->get<std::string>();
}

// Missing or null: absent.
Read<std::optional<std::string>> optional_text_at(const json& object, std::string_view key,
                                                  std::string_view where) {
    // There are two layers to check: the Read says whether reading failed, the optional inside it
    // whether there was a text.
    const json* value = member(object, key);
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) {
        return std::unexpected(
            wrong(std::string(where) + "." + std::string(key), "a string or null", *value));
    }
    return std::optional<std::string>(value->get<std::string>());
}

// An object member that may be missing or null (then every field inside it is absent).
Read<const json*> optional_object_at(const json& object, std::string_view key,
                                     std::string_view where) {
    const json* value = member(object, key);
    // This is a success that holds a null pointer, so callers check the Read first and then the
    // pointer before using it.
    if (!value || value->is_null()) return static_cast<const json*>(nullptr);
    if (!value->is_object()) {
        return std::unexpected(
            wrong(std::string(where) + "." + std::string(key), "an object", *value));
    }
    return value;
}

// A resource without attributes is an error, never an empty one. The pointer leads into
// `resource`.
Read<const json*> attributes_of(const json& resource, std::string_view where) {
    const json* attributes = member(resource, "attributes");
    if (!attributes) return std::unexpected(std::string(where) + ": missing \"attributes\"");
    if (!attributes->is_object()) {
        return std::unexpected(wrong(std::string(where) + ".attributes", "an object", *attributes));
    }
    return attributes;
}

// Reads {"data": [resource, ...], "meta": {"next_cursor": ...}} with `one` per resource.
template <class T, class ReadOne>
Read<Page<T>> read_page(std::string_view body, ReadOne one) {
    // The parsed tree ends with this function, so `one` must return items that own their data and
    // hold no pointers into it.
    auto document = parse(body);
    if (!document) return std::unexpected(document.error());
    if (!document->is_object()) return std::unexpected(wrong("document", "an object", *document));
    const json* data = member(*document, "data");
    if (!data) return std::unexpected(std::string("missing \"data\""));
    if (!data->is_array()) return std::unexpected(wrong("data", "an array", *data));
    Page<T> page;
    page.items.reserve(data->size());
    // Items keep the order of the resources, one for one. read_sites_latest relies on this when it
    // pairs sites with raw resources by index.
    for (std::size_t i = 0; i < data->size(); ++i) {
        const json& resource = (*data)[i];
        // Errors inside a resource start with its index, such as data[3] for the fourth.
        const std::string where = "data[" + std::to_string(i) + "]";
        if (!resource.is_object()) return std::unexpected(wrong(where, "an object", resource));
        auto item = one(resource, where);
        // One unreadable resource fails the whole page, so a caller never takes a shortened list
        // for the full one.
        if (!item) return std::unexpected(item.error());
        page.items.push_back(std::move(*item));
    }
    // No meta, a null meta and a null cursor all leave next_cursor empty, which marks the last
    // page. A value of the wrong type is an error instead, as ending there would silently cut the
    // list short.
    if (const json* meta = member(*document, "meta"); meta && !meta->is_null()) {
        if (!meta->is_object()) return std::unexpected(wrong("meta", "an object", *meta));
        auto cursor = optional_text_at(*meta, "next_cursor", "meta");
        if (!cursor) return std::unexpected(cursor.error());
        page.next_cursor = std::move(*cursor);
    }
    return page;
}

// For documents whose data is one resource; an array is refused, even one with a single entry.
Read<const json*> single_data(const json& document) {
    if (!document.is_object()) return std::unexpected(wrong("document", "an object", document));
    const json* data = member(document, "data");
    if (!data) return std::unexpected(std::string("missing \"data\""));
    if (!data->is_object()) return std::unexpected(wrong("data", "an object", *data));
    return data;
}

// The server and site ids come from the caller and are not compared with the resource. Only the id
// and the status are required; the other fields may be absent.
Read<models::Deployment> deployment_from(const json& resource, std::string_view where,
                                         std::uint64_t server_id, std::uint64_t site_id) {
    models::Deployment deployment;
    auto id = id_at(resource, where);
    if (!id) return std::unexpected(id.error());
    deployment.id = *id;
    deployment.server_id = server_id;
    deployment.site_id = site_id;
    auto attributes = attributes_of(resource, where);
    if (!attributes) return std::unexpected(attributes.error());
    const std::string at = std::string(where) + ".attributes";
    auto status = text_at(**attributes, "status", at);
    if (!status) return std::unexpected(status.error());
    deployment.status = std::move(*status);
    // Pairs a JSON key with the field it fills, so another optional text needs only one more row
    // in a list below. The names can differ: "type" fills displayable_type.
    struct Optional {
        std::string_view key;
        std::optional<std::string> models::Deployment::*member;
    };
    for (const auto& [key, field] : {Optional{"started_at", &models::Deployment::started_at},
                                     Optional{"ended_at", &models::Deployment::ended_at},
                                     Optional{"type", &models::Deployment::displayable_type}}) {
        auto value = optional_text_at(**attributes, key, at);
        if (!value) return std::unexpected(value.error());
        deployment.*field = std::move(*value);
    }
    auto commit = optional_object_at(**attributes, "commit", at);
    if (!commit) return std::unexpected(commit.error());
    // Without a commit object the three commit fields stay as the model sets them.
    if (*commit) {
        const std::string commit_at = at + ".commit";
        for (const auto& [key, field] :
             {Optional{"hash", &models::Deployment::commit_hash},
              Optional{"author", &models::Deployment::commit_author},
              Optional{"message", &models::Deployment::commit_message}}) {
            auto value = optional_text_at(**commit, key, commit_at);
            if (!value) return std::unexpected(value.error());
            deployment.*field = std::move(*value);
        }
    }
    return deployment;
}

// The id in relationships.<name>.data of a resource; none when the relationship is missing or
// null.
Read<std::optional<std::uint64_t>> related_id(const json& resource, std::string_view name,
                                              const std::string& where) {
    // The outer layers are read leniently: a missing or oddly typed one counts as no relationship.
    // Only `data` is strict: once present and not null it must be an object with a valid id, so an
    // array is an error.
    const json* relationships = member(resource, "relationships");
    if (!relationships || !relationships->is_object()) return std::optional<std::uint64_t>{};
    const json* link = member(*relationships, name);
    if (!link || !link->is_object()) return std::optional<std::uint64_t>{};
    const json* data = member(*link, "data");
    if (!data || data->is_null()) return std::optional<std::uint64_t>{};
    if (!data->is_object()) {
        return std::unexpected(wrong(where + ".relationships." + std::string(name) + ".data",
                                     "an object or null", *data));
    }
    auto id = id_at(*data, where + ".relationships." + std::string(name) + ".data");
    if (!id) return std::unexpected(id.error());
    return std::optional<std::uint64_t>(*id);
}

}  // namespace

Read<Page<SiteLatest>> read_sites_latest(std::string_view body,
                                         std::optional<std::uint64_t> server_id) {
    // read_sites returns models only, but the links to deployments are needed as well, so the body
    // is parsed again below. That second parse and the access to "data" can go without error
    // handling only because this call succeeded first.
    auto sites = read_sites(body, server_id);
    if (!sites) return std::unexpected(sites.error());
    // read_sites has checked the document's shape.
    const json document = json::parse(body);
    const json& data = document.at("data");
    // Holds pointers into `document`, which stays unchanged until this function returns, so no
    // resource is copied.
    std::map<std::uint64_t, const json*> included;
    if (const json* list = member(document, "included"); list && !list->is_null()) {
        if (!list->is_array()) return std::unexpected(wrong("included", "an array", *list));
        for (std::size_t i = 0; i < list->size(); ++i) {
            const json& resource = (*list)[i];
            const std::string where = "included[" + std::to_string(i) + "]";
            if (!resource.is_object()) return std::unexpected(wrong(where, "an object", resource));
            const json* type = member(resource, "type");
            // The list can mix types, and an id is unique only within its type. Without this check
            // server 5 could be taken for deployment 5.
            if (!type || *type != "deployments") continue;
            auto id = id_at(resource, where);
            if (!id) return std::unexpected(id.error());
            // If an id occurs twice, the later resource replaces the earlier one.
            included[*id] = &resource;
        }
    }
    Page<SiteLatest> page;
    page.next_cursor = std::move(sites->next_cursor);
    // Index i names the same site in `sites->items` and in `data`, because read_page adds one item
    // per resource or fails.
    for (std::size_t i = 0; i < sites->items.size(); ++i) {
        const std::string where = "data[" + std::to_string(i) + "]";
        SiteLatest entry{std::move(sites->items[i]), std::nullopt};
        auto related = related_id(data[i], "latestDeployment", where);
        if (!related) return std::unexpected(related.error());
        // A site with no latest deployment stays in the page with `latest` empty.
        if (const std::optional<std::uint64_t> latest = *related; latest.has_value()) {
            const std::string id = std::to_string(*latest);
            auto found = included.find(*latest);
            // A link whose resource did not come along is an error and not "no deployment", since
            // the site does have one. The text reads like "data[0]: latest deployment 91 is not
            // included".
            if (found == included.end()) {
                std::string text = where;
                text += ": latest deployment ";
                text += id;
                text += " is not included";
                return std::unexpected(std::move(text));
            }
            // The deployment takes its server and site from the entry it belongs to, so the two
            // always agree.
            auto deployment = deployment_from(*found->second, "included deployment " + id,
                                              entry.site.server_id, entry.site.id);
            if (!deployment) return std::unexpected(deployment.error());
            entry.latest = std::move(*deployment);
        }
        page.items.push_back(std::move(entry));
    }
    return page;
}

Read<Page<models::Deployment>> read_server_deployments(std::string_view body,
                                                       std::uint64_t server_id) {
    // A server's deployments belong to different sites, so the site id is read from each resource.
    // One without it fails the page, as it could not be assigned to a site.
    return read_page<models::Deployment>(
        body,
        [server_id](const json& resource, const std::string& where) -> Read<models::Deployment> {
            auto site = related_id(resource, "site", where);
            if (!site) return std::unexpected(site.error());
            if (!*site) return std::unexpected(where + ": missing relationships.site.data");
            return deployment_from(resource, where, server_id, **site);
        });
}

Read<std::uint64_t> parse_id(std::string_view text) {
    // 20 digits is the length of the largest 64-bit value, 18446744073709551615. Longer texts are
    // refused even when the extra digits are leading zeros.
    if (text.empty() || text.size() > 20) {
        return std::unexpected(std::string("not a decimal id: \"") + std::string(text) + "\"");
    }
    // std::from_chars would read "12ab" as 12 and stop there, so other characters are refused
    // first. This also gives them a different error from a number that is too large.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected(std::string("not a decimal id: \"") + std::string(text) + "\"");
        }
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Twenty digits can still be too many: 18446744073709551616 passes the checks above and is
    // reported here as out of range. Leading zeros are accepted, so "007" gives 7.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::unexpected(std::string("id out of range: \"") + std::string(text) + "\"");
    }
    return value;
}

Read<Page<Organization>> read_organizations(std::string_view body) {
    return read_page<Organization>(
        body, [](const json& resource, const std::string& where) -> Read<Organization> {
            auto attributes = attributes_of(resource, where);
            if (!attributes) return std::unexpected(attributes.error());
            const std::string at = where + ".attributes";
            auto slug = text_at(**attributes, "slug", at);
            if (!slug) return std::unexpected(slug.error());
            // The slug must have content, while an empty name is let through. The resource's own
            // id is not read at all.
            if (slug->empty()) return std::unexpected(at + ".slug: empty");
            auto name = text_at(**attributes, "name", at);
            if (!name) return std::unexpected(name.error());
            return Organization{std::move(*slug), std::move(*name)};
        });
}

// The organization is captured by reference, which holds because read_page calls the reader only
// before it returns.
Read<Page<models::Server>> read_servers(std::string_view body, const Organization& organization) {
    return read_page<models::Server>(
        body,
        [&organization](const json& resource, const std::string& where) -> Read<models::Server> {
            models::Server server;
            auto id = id_at(resource, where);
            if (!id) return std::unexpected(id.error());
            server.id = *id;
            auto attributes = attributes_of(resource, where);
            if (!attributes) return std::unexpected(attributes.error());
            const std::string at = where + ".attributes";
            auto name = text_at(**attributes, "name", at);
            if (!name) return std::unexpected(name.error());
            server.name = std::move(*name);
            auto ip = optional_text_at(**attributes, "ip_address", at);
            if (!ip) return std::unexpected(ip.error());
            server.ip_address = std::move(*ip);
            // A missing is_ready keeps the model's default. Null is an error here, unlike for
            // ip_address, because only a boolean is accepted.
            if (const json* ready = member(**attributes, "is_ready")) {
                if (!ready->is_boolean()) {
                    return std::unexpected(wrong(at + ".is_ready", "true or false", *ready));
                }
                server.is_ready = ready->get<bool>();
            }
            // Copied from the argument into each server, so a server can later be traced to its
            // organization without the response.
            server.organization_slug = organization.slug;
            server.organization_name = organization.name;
            return server;
        });
}

Read<Page<models::Site>> read_sites(std::string_view body, std::optional<std::uint64_t> server_id) {
    return read_page<models::Site>(
        body, [server_id](const json& resource, const std::string& where) -> Read<models::Site> {
            models::Site site;
            auto id = id_at(resource, where);
            if (!id) return std::unexpected(id.error());
            site.id = *id;
            // A given server id is used as it is, and the relationships are then not looked at, so
            // the request need not include them.
            if (server_id) {
                site.server_id = *server_id;
            } else {
                // Stays null whichever layer is missing, so that one check and one message below
                // cover all the cases.
                const json* server = nullptr;
                if (const json* relationships = member(resource, "relationships");
                    relationships && relationships->is_object()) {
                    if (const json* link = member(*relationships, "server");
                        link && link->is_object()) {
                        server = member(*link, "data");
                    }
                }
                // Stricter than related_id: here null and missing both fail, since a site must
                // have a server.
                if (!server || !server->is_object()) {
                    return std::unexpected(where + ": missing relationships.server.data");
                }
                auto owner = id_at(*server, where + ".relationships.server.data");
                if (!owner) return std::unexpected(owner.error());
                site.server_id = *owner;
            }
            auto attributes = attributes_of(resource, where);
            if (!attributes) return std::unexpected(attributes.error());
            const std::string at = where + ".attributes";
            auto name = text_at(**attributes, "name", at);
            if (!name) return std::unexpected(name.error());
            site.name = std::move(*name);
            // Null or missing leaves the status empty; the text itself is passed on without a
            // check against known values.
            auto status = optional_text_at(**attributes, "deployment_status", at);
            if (!status) return std::unexpected(status.error());
            site.deployment_status = std::move(*status);
            auto repository = optional_object_at(**attributes, "repository", at);
            if (!repository) return std::unexpected(repository.error());
            // A site without a repository is valid and keeps the model's defaults for both the URL
            // and the branch.
            if (*repository) {
                auto url = optional_text_at(**repository, "url", at + ".repository");
                if (!url) return std::unexpected(url.error());
                site.repository = std::move(*url);
                auto branch = optional_text_at(**repository, "branch", at + ".repository");
                if (!branch) return std::unexpected(branch.error());
                site.repository_branch = std::move(*branch);
            }
            // Only a plain false says the site has no certificate; anything else keeps https.
            if (const json* https = member(**attributes, "https"); https && https->is_boolean()) {
                site.https = https->get<bool>();
            }
            return site;
        });
}

// All resources get the same server and site id, so the body must be the list of exactly that
// site.
Read<Page<models::Deployment>> read_deployments(std::string_view body, std::uint64_t server_id,
                                                std::uint64_t site_id) {
    return read_page<models::Deployment>(
        body, [server_id, site_id](const json& resource, const std::string& where) {
            return deployment_from(resource, where, server_id, site_id);
        });
}

// Uses deployment_from like the lists do, so a deployment reads the same either way; only the path
// in errors differs, "data" instead of "data[0]".
Read<models::Deployment> read_deployment(std::string_view body, std::uint64_t server_id,
                                         std::uint64_t site_id) {
    auto document = parse(body);
    if (!document) return std::unexpected(document.error());
    auto data = single_data(*document);
    if (!data) return std::unexpected(data.error());
    return deployment_from(**data, "data", server_id, site_id);
}

Read<std::string> read_output(std::string_view body) {
    auto document = parse(body);
    if (!document) return std::unexpected(document.error());
    // `data` and `attributes` lead into `document`, which is why it is kept in a local until the
    // end.
    auto data = single_data(*document);
    if (!data) return std::unexpected(data.error());
    auto attributes = attributes_of(**data, "data");
    if (!attributes) return std::unexpected(attributes.error());
    // A deployment that has not started yet may have no output at all.
    auto output = optional_text_at(**attributes, "output", "data.attributes");
    if (!output) return std::unexpected(output.error());
    // Missing and null become an empty text, so the caller can't tell them from a deployment that
    // printed nothing.
    return output->value_or(std::string{});
}

// Meant for bodies that may not be JSON at all, so anything unexpected gives no message instead of
// an error. The body {"message": "Unauthenticated."} gives Unauthenticated., while an HTML page,
// an array or a message that is no string gives none.
std::optional<std::string> error_message(std::string_view body) {
    auto document = parse(body);
    if (!document || !document->is_object()) return std::nullopt;
    const json* message = member(*document, "message");
    if (!message || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

}  // namespace quaylight::forge::jsonapi
