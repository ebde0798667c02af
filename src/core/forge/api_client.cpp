#define QUAYLIGHT_FORGE_CLIENT_INTERNAL
#include "forge/api_client.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "forge/api_exchange.hpp"
#include "forge/charset.hpp"

namespace quaylight {

using forge::ApiChannel;
using forge::exchange;
using forge::in_sequence;
using forge::org_path;
using forge::Query;
using forge::reading;
using forge::site_path;
using forge::walk;
using forge::with_query;

namespace {

namespace jsonapi = forge::jsonapi;
using jsonapi::Organization;

// The scopes a token needs, named in the text of a 403.
constexpr std::string_view scope_organizations = "organization:view";
constexpr std::string_view scope_servers = "server:view";
constexpr std::string_view scope_deploys = "site:manage-deploys";

// A legacy list operation: the body is an envelope whose one list is the result.
template <class Envelope, class Item>
void fetch_legacy_list(const ApiChannel& channel, std::string url,
                       std::vector<Item> Envelope::*list, ApiCallback<std::vector<Item>> done) {
    exchange(
        channel, "GET", std::move(url), {}, http::BodyPolicy::OnlySuccess,
        reading<std::vector<Item>>(
            [list](
                const http::Response& response) -> std::expected<std::vector<Item>, std::string> {
                auto envelope = models::read<Envelope>(response.body);
                if (!envelope) return std::unexpected(std::move(envelope.error()));
                return std::move((*envelope).*list);
            },
            std::move(done)));
}

// The site's latest log: the body of the legacy log path, decoded by the charset of its
// Content-Type.
void legacy_log(const ApiChannel& channel, const std::string& base, const SiteRef& site,
                ApiCallback<std::string> done) {
    exchange(channel, "GET",
             base + "/servers/" + std::to_string(site.server_id) + "/sites/" +
                 std::to_string(site.site_id) + "/deployment/log",
             {}, http::BodyPolicy::OnlySuccess,
             reading<std::string>(
                 [](const http::Response& response) -> jsonapi::Read<std::string> {
                     return charset::decode_body(response.body, response.content_type);
                 },
                 std::move(done)));
}

ApiError missing_organization() {
    return ApiError::of(ApiError::Kind::MissingOrganization);
}

// Sites grouped by the given servers' order (each server's sites in the order received);
// sites of other servers are dropped.
std::vector<models::Site> group_by_servers(const std::vector<models::Server>& servers,
                                           const std::vector<models::Site>& sites) {
    std::vector<models::Site> grouped;
    grouped.reserve(sites.size());
    std::set<std::pair<std::optional<std::string>, std::uint64_t>> done_ids;
    for (const auto& server : servers) {
        if (!done_ids.insert({server.organization_slug, server.id}).second) continue;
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
        if (server.organization_slug &&
            std::ranges::find(slugs, *server.organization_slug) == slugs.end()) {
            slugs.push_back(*server.organization_slug);
        }
    }
    return slugs;
}

}  // namespace

ApiClient::ApiClient(std::string base_url, http::Engine& engine)
    : base_url_(std::move(base_url)), engine_(&engine) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
    legacy_ = base_url_.ends_with("/api/v1");
}

ApiChannel ApiClient::channel_for(const std::string& token) const {
    return ApiChannel{engine_, token, legacy_,
                      budget_ ? budget_ : &RequestBudget::of(base_url_, token), priority_};
}

void ApiClient::fetch_organizations(const std::string& token,
                                    ApiCallback<std::vector<Organization>> done) const {
    if (legacy_) {
        done(std::vector<Organization>{});
        return;
    }
    walk<Organization>(channel_for(token), base_url_ + "/orgs", {}, scope_organizations,
                       jsonapi::read_organizations, std::move(done));
}

void ApiClient::fetch_server_listing(const std::string& token,
                                     ApiCallback<ServerListing> done) const {
    const ApiChannel channel = channel_for(token);
    if (legacy_) {
        fetch_legacy_list(
            channel, base_url_ + "/servers", &models::ServersResponse::servers,
            ApiCallback<std::vector<models::Server>>([done = std::move(done)](
                                                         ApiResult<std::vector<models::Server>>&&
                                                             list) {
                if (!list) {
                    done(std::unexpected(std::move(list.error())));
                    return;
                }
                done(ApiResult<ServerListing>(std::in_place, ServerListing{std::move(*list), {}}));
            }));
        return;
    }
    fetch_organizations(token, [channel, base = base_url_, done = std::move(done)](
                                   ApiResult<std::vector<Organization>> organizations) {
        if (!organizations) {
            done(std::unexpected(std::move(organizations.error())));
            return;
        }
        // One organization after the other; one that fails is left out and named, unless the
        // token itself was refused.
        struct Listing : std::enable_shared_from_this<Listing> {
            ApiChannel channel;
            std::string base;
            std::vector<Organization> orgs;
            ApiCallback<ServerListing> done;
            std::size_t next = 0;
            ServerListing result;
            std::optional<ApiError> first_error;

            void ask_next() {
                if (next == orgs.size()) {
                    if (result.servers.empty() && first_error &&
                        result.refused.size() == orgs.size()) {
                        done(std::unexpected(std::move(*first_error)));
                        return;
                    }
                    done(std::move(result));
                    return;
                }
                const Organization& org = orgs[next];
                walk<models::Server>(
                    channel, base + org_path(org.slug) + "/servers", {}, scope_servers,
                    [org](std::string_view body) { return jsonapi::read_servers(body, org); },
                    [self = shared_from_this()](ApiResult<std::vector<models::Server>> servers) {
                        const Organization& org = self->orgs[self->next];
                        ++self->next;
                        if (!servers) {
                            if (servers.error().kind == ApiError::Kind::Unauthorized) {
                                self->done(std::unexpected(std::move(servers.error())));
                                return;
                            }
                            self->result.refused.push_back({org, "Forge refused the organization " +
                                                                     org.name + ": " +
                                                                     servers.error().display()});
                            if (!self->first_error) self->first_error = servers.error();
                        } else {
                            std::ranges::move(*servers, std::back_inserter(self->result.servers));
                        }
                        self->ask_next();
                    });
            }
        };
        auto listing = std::make_shared<Listing>();
        listing->channel = channel;
        listing->base = base;
        listing->orgs = std::move(*organizations);
        listing->done = done;
        listing->ask_next();
    });
}

void ApiClient::fetch_sites_for_server(const std::string& token, const models::Server& server,
                                       ApiCallback<std::vector<models::Site>> done) const {
    const ApiChannel channel = channel_for(token);
    const std::string servers_path = "/servers/" + std::to_string(server.id);
    if (legacy_) {
        fetch_legacy_list(channel, base_url_ + servers_path + "/sites",
                          &models::SitesResponse::sites, std::move(done));
        return;
    }
    if (!server.organization_slug) {
        done(std::unexpected(missing_organization()));
        return;
    }
    walk<models::Site>(
        channel, base_url_ + org_path(*server.organization_slug) + servers_path + "/sites", {},
        scope_servers,
        [id = server.id, slug = *server.organization_slug](std::string_view body) {
            auto page = jsonapi::read_sites(body, id);
            if (page) {
                for (auto& site : page->items) site.organization_slug = slug;
            }
            return page;
        },
        std::move(done));
}

void ApiClient::fetch_all_sites(const std::string& token, std::vector<models::Server> servers,
                                ApiCallback<std::vector<models::Site>> done) const {
    auto shared = std::make_shared<const std::vector<models::Server>>(std::move(servers));
    const bool per_server = legacy_ || site_listing_ == SiteListing::PerServer;
    if (!legacy_ && std::ranges::any_of(*shared, [](const models::Server& server) {
            return !server.organization_slug.has_value();
        })) {
        done(std::unexpected(missing_organization()));
        return;
    }
    if (per_server) {
        in_sequence<models::Site>(
            shared->size(),
            [client = *this, token, shared](std::size_t i,
                                            ApiCallback<std::vector<models::Site>> next) {
                client.fetch_sites_for_server(token, (*shared)[i], std::move(next));
            },
            std::move(done));
        return;
    }
    auto slugs = std::make_shared<const std::vector<std::string>>(organizations_of(*shared));
    in_sequence<models::Site>(
        slugs->size(),
        [channel = channel_for(token), base = base_url_, slugs](
            std::size_t i, ApiCallback<std::vector<models::Site>> next) {
            // include=server puts each site's server id into its relationships.
            walk<models::Site>(
                channel, base + org_path((*slugs)[i]) + "/sites", {{"include", "server"}},
                scope_servers,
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
            done(group_by_servers(*shared, *sites));
        });
}

namespace {

// Counts the pages a walk reads and the size of one that had a next page.
struct PageCount {
    std::size_t pages = 0;
    std::size_t page_size = 0;
    template <class T>
    void saw(const jsonapi::Read<jsonapi::Page<T>>& page) {
        ++pages;
        if (page && page->next_cursor) page_size = std::max(page_size, page->items.size());
    }
};

// A walk of a site list with latest deployments, answered as the watch reads it.
void walk_latest(const ApiChannel& channel, std::string url, Query query,
                 const std::string& organization, std::optional<std::uint64_t> server_id,
                 ApiCallback<WatchReading> done) {
    auto count = std::make_shared<PageCount>();
    walk<jsonapi::SiteLatest>(
        channel, std::move(url), std::move(query), scope_servers,
        [count, server_id](std::string_view body) {
            auto page = jsonapi::read_sites_latest(body, server_id);
            count->saw(page);
            return page;
        },
        [count, organization,
         done = std::move(done)](ApiResult<std::vector<jsonapi::SiteLatest>>&& sites) {
            if (!sites) {
                done(std::unexpected(std::move(sites.error())));
                return;
            }
            WatchReading reading{{}, count->pages, count->page_size};
            const std::vector<jsonapi::SiteLatest> listed = std::move(*sites);
            reading.sites.reserve(listed.size());
            for (const auto& entry : listed) {
                reading.sites.push_back(
                    {organization, entry.site.server_id, entry.site.id, entry.latest});
            }
            done(std::move(reading));
        });
}

}  // namespace

void ApiClient::latest_of_server_sites(const std::string& token, const std::string& organization,
                                       std::uint64_t server_id,
                                       ApiCallback<WatchReading> done) const {
    walk_latest(
        channel_for(token),
        base_url_ + org_path(organization) + "/servers/" + std::to_string(server_id) + "/sites",
        {{"include", "latestDeployment"}}, organization, server_id, std::move(done));
}

void ApiClient::latest_of_organization_sites(const std::string& token,
                                             const std::string& organization,
                                             ApiCallback<WatchReading> done) const {
    walk_latest(channel_for(token), base_url_ + org_path(organization) + "/sites",
                {{"include", "latestDeployment,server"}}, organization, std::nullopt,
                std::move(done));
}

void ApiClient::recent_server_deployments(const std::string& token, const std::string& organization,
                                          std::uint64_t server_id,
                                          ApiCallback<WatchReading> done) const {
    const Query query = {{"include", "site"}, {"sort", "-created_at"}, {"page[size]", "30"}};
    exchange(channel_for(token), "GET",
             with_query(base_url_ + org_path(organization) + "/servers/" +
                            std::to_string(server_id) + "/deployments",
                        query),
             scope_servers, http::BodyPolicy::OnlySuccess,
             reading<WatchReading>(
                 [organization,
                  server_id](const http::Response& response) -> jsonapi::Read<WatchReading> {
                     auto page = jsonapi::read_server_deployments(response.body, server_id);
                     if (!page) return std::unexpected(std::move(page.error()));
                     WatchReading reading{{}, 1, 0};
                     for (auto& deployment : page->items) {
                         auto same = std::ranges::find_if(reading.sites, [&](const auto& entry) {
                             return entry.site_id == deployment.site_id;
                         });
                         if (same == reading.sites.end()) {
                             reading.sites.push_back(
                                 {organization, server_id, deployment.site_id, deployment});
                         } else if (same->newest && deployment.id > same->newest->id) {
                             same->newest = deployment;
                         }
                     }
                     return reading;
                 },
                 std::move(done)));
}

void ApiClient::deploy(const std::string& token, const SiteRef& site,
                       ApiCallback<DeployStarted> done) const {
    const ApiChannel channel = channel_for(token);
    if (legacy_) {
        exchange(channel, "POST",
                 base_url_ + "/servers/" + std::to_string(site.server_id) + "/sites/" +
                     std::to_string(site.site_id) + "/deployment/deploy",
                 {}, http::BodyPolicy::Never,
                 [done = std::move(done)](ApiResult<http::Response> response) {
                     if (!response) {
                         done(std::unexpected(std::move(response.error())));
                         return;
                     }
                     done(DeployStarted{});
                 });
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    exchange(channel, "POST", base_url_ + site_path(site) + "/deployments", scope_deploys,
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
                     if (auto created = jsonapi::read_deployment(response->body, site.server_id,
                                                                 site.site_id)) {
                         started.deployment = std::move(*created);
                     }
                 }
                 done(std::move(started));
             });
}

void ApiClient::deployment_history(const std::string& token, const SiteRef& site,
                                   ApiCallback<std::vector<models::Deployment>> done,
                                   std::size_t limit) const {
    const ApiChannel channel = channel_for(token);
    if (legacy_) {
        fetch_legacy_list(channel,
                          base_url_ + "/servers/" + std::to_string(site.server_id) + "/sites/" +
                              std::to_string(site.site_id) + "/deployment-history",
                          &models::DeploymentHistoryResponse::deployments, std::move(done));
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    // Forge lists oldest first unless asked otherwise.
    const Query query = {{"sort", "-created_at"}, {"page[size]", std::to_string(limit)}};
    exchange(
        channel, "GET", with_query(base_url_ + site_path(site) + "/deployments", query),
        scope_servers, http::BodyPolicy::OnlySuccess,
        reading<std::vector<models::Deployment>>(
            [site](
                const http::Response& response) -> jsonapi::Read<std::vector<models::Deployment>> {
                auto page = jsonapi::read_deployments(response.body, site.server_id, site.site_id);
                if (!page) return std::unexpected(std::move(page.error()));
                return std::move(page->items);
            },
            std::move(done)));
}

void ApiClient::deployment(const std::string& token, const SiteRef& site,
                           std::uint64_t deployment_id,
                           ApiCallback<models::Deployment> done) const {
    if (legacy_) {
        deployment_history(
            token, site,
            [deployment_id,
             done = std::move(done)](ApiResult<std::vector<models::Deployment>>&& history) {
                if (!history) {
                    done(std::unexpected(std::move(history.error())));
                    return;
                }
                auto found = std::ranges::find(*history, deployment_id, &models::Deployment::id);
                if (found == history->end()) {
                    ApiError error = ApiError::server(http_status_text(404));
                    error.status = 404;
                    done(std::unexpected(std::move(error)));
                    return;
                }
                done(std::move(*found));
            });
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    exchange(channel_for(token), "GET",
             base_url_ + site_path(site) + "/deployments/" + std::to_string(deployment_id),
             scope_servers, http::BodyPolicy::OnlySuccess,
             reading<models::Deployment>(
                 [site](const http::Response& response) {
                     return jsonapi::read_deployment(response.body, site.server_id, site.site_id);
                 },
                 std::move(done)));
}

void ApiClient::deployment_output(const std::string& token, const SiteRef& site,
                                  std::uint64_t deployment_id,
                                  ApiCallback<std::string> done) const {
    if (legacy_) {
        legacy_log(channel_for(token), base_url_, site, std::move(done));
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    exchange(channel_for(token), "GET",
             base_url_ + site_path(site) + "/deployments/" + std::to_string(deployment_id) + "/log",
             scope_deploys, http::BodyPolicy::OnlySuccess,
             reading<std::string>(
                 [](const http::Response& response) { return jsonapi::read_output(response.body); },
                 std::move(done)));
}

}  // namespace quaylight
