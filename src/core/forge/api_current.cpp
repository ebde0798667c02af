/*
 * Builds the paths, queries, scopes and body readers for the current API and leaves the sending to
 * exchange and the paging to walk. Whatever concerns a site or server needs its organization's
 * slug for the path, and fails before a request when there is none. Listings that span
 * organizations go through them one after another, in OrganizationWalk for servers and in_sequence
 * for sites. What such a listing needs between answers is held by shared pointers in the
 * callbacks, because the starting function has returned by then.
 */
#define QUAYLIGHT_FORGE_CLIENT_INTERNAL
#include "forge/api_current.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace quaylight::forge::current {

namespace {

using jsonapi::Organization;

ApiError missing_organization() {
    return ApiError::of(ApiError::Kind::MissingOrganization);
}

// Whether the site names its organization, without which no path reaches it; when it does not,
// `done` has been answered.
template <class T>
bool addressable(const SiteRef& site, const ApiCallback<T>& done) {
    // A true result leaves done untouched, so the caller can still move it into its request. After
    // false the caller must simply return, or done would be answered twice.
    if (site.organization) return true;
    done(std::unexpected(missing_organization()));
    return false;
}

// The servers of each organization in turn. One whose list fails is left out and named, unless
// the token itself was refused; every one failing fails the walk with the first one's error.
struct OrganizationWalk : std::enable_shared_from_this<OrganizationWalk> {
    ApiChannel channel;
    std::vector<Organization> orgs;
    ApiCallback<ServerListing> done;
    // Index of the organization being asked. It moves on only in listed, after the answer has been
    // matched to its organization.
    std::size_t next = 0;
    // Collects servers and refusals across the answers and is moved out at the end, so the walk
    // must not go on after done.
    ServerListing result;
    // Kept beside result.refused because the refusals there hold only display text, while a failed
    // walk has to hand on a whole ApiError with its kind.
    std::optional<ApiError> first_error;

    OrganizationWalk(ApiChannel c, std::vector<Organization> o, ApiCallback<ServerListing> d)
        : channel(std::move(c)), orgs(std::move(o)), done(std::move(d)) {}

    // Asks one organization at a time: listed calls back here after each answer. The object must
    // already be owned by a shared_ptr, since shared_from_this throws without one.
    void ask_next() {
        if (next == orgs.size()) {
            // Fails only when nothing at all answered. Three organizations all refused give the
            // first error; two refused and one answering with zero servers give an empty list with
            // two refusals. With no organizations first_error is unset, so the result is an empty
            // listing and not an error.
            if (result.servers.empty() && first_error && result.refused.size() == orgs.size()) {
                done(std::unexpected(std::move(*first_error)));
                return;
            }
            done(std::move(result));
            return;
        }
        const Organization& org = orgs[next];
        // The reader holds its own copy of org, and self keeps the walk alive until the answer
        // arrives.
        walk<models::Server>(
            channel, channel.base_url + org_path(org.slug) + "/servers", {}, scope_servers,
            [org](std::string_view body) { return jsonapi::read_servers(body, org); },
            [self = shared_from_this()](ApiResult<std::vector<models::Server>> servers) {
                self->listed(std::move(servers));
            });
    }

    void listed(ApiResult<std::vector<models::Server>> servers) {
        const Organization& org = orgs[next];
        // Counts up before the branches so that a refused organization is passed over as well; org
        // stays valid because orgs does not change during the walk.
        ++next;
        if (!servers) {
            // The same token would be sent for the remaining organizations, so the walk ends here
            // and the servers collected so far are dropped.
            if (servers.error().kind == ApiError::Kind::Unauthorized) {
                done(std::unexpected(std::move(servers.error())));
                return;
            }
            result.refused.push_back({org, "Forge refused the organization " + org.name + ": " +
                                               servers.error().display()});
            // Copied, not moved, and only the first time: later refusals are recorded as text but
            // do not replace the error.
            if (!first_error) first_error = servers.error();
        } else {
            std::ranges::move(*servers, std::back_inserter(result.servers));
        }
        ask_next();
    }
};

// Sites grouped by the given servers' order (each server's sites in the order received);
// sites of other servers are dropped.
std::vector<models::Site> group_by_servers(const std::vector<models::Server>& servers,
                                           const std::vector<models::Site>& sites) {
    std::vector<models::Site> grouped;
    grouped.reserve(sites.size());
    // A server given twice would otherwise have its sites copied twice. The organization is part
    // of the key, as it is in the site comparison below.
    std::set<std::pair<std::optional<std::string>, std::uint64_t>> done_ids;
    for (const auto& server : servers) {
        if (!done_ids.insert({server.organization_slug, server.id}).second) continue;
        // For servers 7, 3 and sites on 3, 9, 7, 7 the result is 7, 7, 3: the one on 9 matches no
        // server. Each distinct server scans the full site list.
        for (auto& site : sites) {
            if (site.server_id == server.id && site.organization_slug == server.organization_slug)
                grouped.push_back(site);
        }
    }
    return grouped;
}

// The distinct organization slugs of the servers, in the order of their first server.
std::vector<std::string> organizations_of(const std::vector<models::Server>& servers) {
    std::vector<std::string> slugs;
    for (const auto& server : servers) {
        // Slugs b, a, b give b, a. Servers without an organization are skipped here, which is why
        // all_sites turns them away first.
        if (server.organization_slug &&
            std::ranges::find(slugs, *server.organization_slug) == slugs.end()) {
            slugs.push_back(*server.organization_slug);
        }
    }
    return slugs;
}

}  // namespace

void organizations(const ApiChannel& channel, ApiCallback<std::vector<Organization>> done) {
    walk<Organization>(channel, channel.base_url + "/orgs", {}, scope_organizations,
                       jsonapi::read_organizations, std::move(done));
}

void server_listing(const ApiChannel& channel, ApiCallback<ServerListing> done) {
    organizations(channel, [channel, done = std::move(done)](
                               ApiResult<std::vector<Organization>> organizations) {
        if (!organizations) {
            done(std::unexpected(std::move(organizations.error())));
            return;
        }
        // This temporary pointer ends with the statement; from then on the walk lives through the
        // self held by its pending request. done is copied because the captures of this lambda are
        // const.
        std::make_shared<OrganizationWalk>(channel, std::move(*organizations), done)->ask_next();
    });
}

void sites_for_server(const ApiChannel& channel, const models::Server& server,
                      ApiCallback<std::vector<models::Site>> done) {
    // Without the slug there is no path to ask, so the call is answered at once.
    if (!server.organization_slug) {
        done(std::unexpected(missing_organization()));
        return;
    }
    walk<models::Site>(
        channel,
        channel.base_url + org_path(*server.organization_slug) + "/servers/" +
            std::to_string(server.id) + "/sites",
        {}, scope_servers,
        [id = server.id, slug = *server.organization_slug](std::string_view body) {
            // The server id is known from the request and handed to the reader, whereas all_sites
            // has to take it from each site's relationships.
            auto page = jsonapi::read_sites(body, id);
            if (page) {
                // Stamped here because later requests for the site need the slug in their path. A
                // page that failed to read is passed on unchanged as its error.
                for (auto& site : page->items) site.organization_slug = slug;
            }
            return page;
        },
        std::move(done));
}

void all_sites(const ApiChannel& channel, std::vector<models::Server> servers, SiteListing listing,
               ApiCallback<std::vector<models::Site>> done) {
    // One such server fails the whole call before any request. Let through, it would be left out
    // of the organization list and its sites would go missing without an error.
    if (std::ranges::any_of(servers, [](const models::Server& server) {
            return !server.organization_slug.has_value();
        })) {
        done(std::unexpected(missing_organization()));
        return;
    }
    if (listing == SiteListing::PerServer) {
        server_by_server(channel, std::move(servers), sites_for_server, std::move(done));
        return;
    }
    // Both lists are used after this function has returned: the slugs at each step, the servers in
    // the final grouping. The slugs are read from *shared because servers has been moved from.
    auto shared = std::make_shared<const std::vector<models::Server>>(std::move(servers));
    auto slugs = std::make_shared<const std::vector<std::string>>(organizations_of(*shared));
    // One list per distinct organization: five servers in two organizations take two lists instead
    // of five, though a list may run to several pages.
    in_sequence<models::Site>(
        slugs->size(),
        [channel, slugs](std::size_t i, ApiCallback<std::vector<models::Site>> next) {
            // include=server puts each site's server id into its relationships.
            walk<models::Site>(
                channel, channel.base_url + org_path((*slugs)[i]) + "/sites",
                {{"include", "server"}}, scope_servers,
                [slug = (*slugs)[i]](std::string_view body) {
                    auto page = jsonapi::read_sites(body, std::nullopt);
                    if (page) {
                        for (auto& site : page->items) site.organization_slug = slug;
                    }
                    return page;
                },
                std::move(next));
        },
        [shared, done = std::move(done)](ApiResult<std::vector<models::Site>>&& sites) {
            if (!sites) {
                done(std::unexpected(std::move(sites.error())));
                return;
            }
            // The lists cover whole organizations, so they can hold sites of servers the caller
            // did not give, in Forge's order and not the caller's.
            done(group_by_servers(*shared, *sites));
        });
}

void user_name(const ApiChannel& channel, ApiCallback<std::optional<std::string>> done) {
    exchange(channel, "GET", channel.base_url + "/me", scope_user, http::BodyPolicy::Always,
             [done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     // A token without user:view still works for everything else.
                     if (response.error().kind == ApiError::Kind::Forbidden) {
                         done(std::optional<std::string>());
                         return;
                     }
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 std::optional<std::string> name;
                 // From here on a missing, malformed or oddly shaped body means no name, not an
                 // error.
                 if (!response->body_error) {
                     // With exceptions turned off, a body that does not parse gives a discarded
                     // value, for which is_object() is false, so attributes ends up null.
                     auto value = nlohmann::json::parse(response->body, nullptr, false);
                     const auto* attributes = value.is_object() && value.contains("data") &&
                                                      value["data"].is_object() &&
                                                      value["data"].contains("attributes")
                                                  ? &value["data"]["attributes"]
                                                  : nullptr;
                     // contains has to come before the lookup, because operator[] on a const JSON
                     // object must not be given an absent key. An empty name counts as none.
                     if (attributes && attributes->is_object() && attributes->contains("name") &&
                         (*attributes)["name"].is_string() &&
                         !(*attributes)["name"].get<std::string>().empty())
                         name = (*attributes)["name"].get<std::string>();
                 }
                 done(std::move(name));
             });
}

void deploy(const ApiChannel& channel, const SiteRef& site, ApiCallback<DeployStarted> done) {
    if (!addressable(site, done)) return;
    exchange(channel, "POST", channel.base_url + site_path(site) + "/deployments", scope_deploys,
             http::BodyPolicy::Always,
             [site, done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 // The deploy was accepted whatever the body holds; the created deployment is
                 // kept when the body names it.
                 DeployStarted started;
                 if (!response->body_error) {
                     // The ids come from the request's site, which the lambda copied. If the read
                     // fails, started goes out with no deployment, still as a success.
                     if (auto created = jsonapi::read_deployment(response->body, site.server_id,
                                                                 site.site_id)) {
                         started.deployment = std::move(*created);
                     }
                 }
                 done(std::move(started));
             });
}

void deployment_history(const ApiChannel& channel, const SiteRef& site, std::size_t limit,
                        ApiCallback<std::vector<models::Deployment>> done) {
    if (!addressable(site, done)) return;
    // Forge lists oldest first unless asked otherwise.
    const Query query = {{"sort", "-created_at"}, {"page[size]", std::to_string(limit)}};
    // One request with no walk behind it: a limit of 30 asks for a page of 30, and older
    // deployments are not fetched.
    exchange(
        channel, "GET", with_query(channel.base_url + site_path(site) + "/deployments", query),
        scope_servers, http::BodyPolicy::OnlySuccess,
        reading<std::vector<models::Deployment>>(
            [site](
                const http::Response& response) -> jsonapi::Read<std::vector<models::Deployment>> {
                auto page = jsonapi::read_deployments(response.body, site.server_id, site.site_id);
                if (!page) return std::unexpected(std::move(page.error()));
                // The explicit move is needed because items is a member, not a local variable, and
                // would otherwise be copied. The rest of the page is dropped.
                return std::move(page->items);
            },
            std::move(done)));
}

void deployment(const ApiChannel& channel, const SiteRef& site, std::uint64_t deployment_id,
                ApiCallback<models::Deployment> done) {
    if (!addressable(site, done)) return;
    // The reader copies site, since the caller's reference may be gone when the answer comes.
    exchange(channel, "GET",
             channel.base_url + site_path(site) + "/deployments/" + std::to_string(deployment_id),
             scope_servers, http::BodyPolicy::OnlySuccess,
             reading<models::Deployment>(
                 [site](const http::Response& response) {
                     return jsonapi::read_deployment(response.body, site.server_id, site.site_id);
                 },
                 std::move(done)));
}

void deployment_output(const ApiChannel& channel, const SiteRef& site, std::uint64_t deployment_id,
                       ApiCallback<std::string> done) {
    if (!addressable(site, done)) return;
    // Asks under scope_deploys, unlike the history and single deployment reads with scope_servers,
    // so a token that can list deployments may still be refused their output.
    exchange(channel, "GET",
             channel.base_url + site_path(site) + "/deployments/" + std::to_string(deployment_id) +
                 "/log",
             scope_deploys, http::BodyPolicy::OnlySuccess,
             reading<std::string>(
                 [](const http::Response& response) { return jsonapi::read_output(response.body); },
                 std::move(done)));
}

void reset_deployment_state(const ApiChannel& channel, const SiteRef& site,
                            ApiCallback<void> done) {
    if (!addressable(site, done)) return;
    // The path ends in "status" where the single reads put an id: the request concerns the site's
    // state, not one chosen deployment.
    exchange(channel, "DELETE", channel.base_url + site_path(site) + "/deployments/status",
             scope_deploys, http::BodyPolicy::OnlySuccess,
             [done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 // The empty braces are the success value of a result that carries no data.
                 done({});
             });
}

}  // namespace quaylight::forge::current
