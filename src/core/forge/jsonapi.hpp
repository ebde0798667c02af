// Reading the answers of Forge's current API: JSON:API documents ({"data": ..., "links": ...,
// "meta": ...}) whose resources carry a string "id" and their fields under "attributes".
// Pure functions, callable from any thread.
//
// The rules, the same for every resource:
// - Ids are JSON strings of decimal digits within 0..2^64-1; anything else fails the read.
// - Fields the program keeps are matched exactly; every other key is ignored, whatever it holds.
// - Fields Forge documents as never null but that are seen null on fresh servers, sites and
//   queued deployments (a site's deployment_status, repository members, a deployment's
//   started_at/ended_at and commit members) read as absent.
// - "links" is ignored: it is [] rather than an object when there is no other page. Paging
//   follows "meta.next_cursor" only; a missing meta means there is no further page.
// Any violation fails the whole read with a one-line description; no partial list is produced.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/models.hpp"

namespace quaylight::forge::jsonapi {

struct Organization {
    std::string slug;  // used in every /orgs/{slug} path
    std::string name;  // shown to the user
    bool operator==(const Organization&) const = default;
};

template <class T>
struct Page {
    std::vector<T> items;
    std::optional<std::string> next_cursor;  // null or absent: this was the last page
};

template <class T>
using Read = std::expected<T, std::string>;

// A resource id: a string of 1 to 20 decimal digits within the unsigned 64-bit range.
Read<std::uint64_t> parse_id(std::string_view text);

Read<Page<Organization>> read_organizations(std::string_view body);
// Every server is stamped with the organization it was listed under.
Read<Page<models::Server>> read_servers(std::string_view body, const Organization& organization);
// Sites carry no server id of their own. With `server_id` (a per-server list) every site gets
// it; without (a per-organization list asked with include=server) each site's
// relationships.server.data.id supplies it, and a site without one fails the read.
Read<Page<models::Site>> read_sites(std::string_view body, std::optional<std::uint64_t> server_id);
// A site and its newest deployment, from a site list asked with include=latestDeployment: the
// site's relationships.latestDeployment.data names it (null: none yet) and the document's
// "included" holds it. A named deployment missing from "included" fails the read.
struct SiteLatest {
    models::Site site;
    std::optional<models::Deployment> latest;
};
Read<Page<SiteLatest>> read_sites_latest(std::string_view body,
                                         std::optional<std::uint64_t> server_id);
// A server's recent deployments, asked with include=site: each names its site in
// relationships.site.data; one without fails the read.
Read<Page<models::Deployment>> read_server_deployments(std::string_view body,
                                                       std::uint64_t server_id);
// Deployments carry neither server nor site id: both come from the request.
Read<Page<models::Deployment>> read_deployments(std::string_view body, std::uint64_t server_id,
                                                std::uint64_t site_id);
// {"data": deployment}, as the answer of a deploy or of one deployment's GET.
Read<models::Deployment> read_deployment(std::string_view body, std::uint64_t server_id,
                                         std::uint64_t site_id);
// data.attributes.output of a deployment's log.
Read<std::string> read_output(std::string_view body);
// The "message" of an error body, when the body is a JSON object that has a string one.
std::optional<std::string> error_message(std::string_view body);

}  // namespace quaylight::forge::jsonapi
