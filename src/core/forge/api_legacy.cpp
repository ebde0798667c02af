/*
 * Maps each operation onto a path of the old API and hands it to the shared exchange, then turns
 * the reply into the client's models. List operations go through fetch_list, which takes one list
 * out of its envelope; the deploy and log calls use exchange directly because their replies are
 * not lists. Two operations are built from others: the lookup of one deployment searches the
 * history, and all_sites repeats sites_for_server. Errors of the exchange reach `done` unchanged,
 * and nothing is kept between calls.
 */
#define QUAYLIGHT_FORGE_CLIENT_INTERNAL
#include "forge/api_legacy.hpp"

#include <algorithm>
#include <utility>

#include "forge/charset.hpp"

namespace quaylight::forge::legacy {

namespace {

// A list operation: the body is an envelope whose one list is the result.
template <class Envelope, class Item>
void fetch_list(const ApiChannel& channel, std::string url, std::vector<Item> Envelope::*list,
                ApiCallback<std::vector<Item>> done) {
    // The pointer to member names the list to take, so a new list operation needs only its
    // envelope type and a path. The reader runs on a successful body only.
    exchange(
        channel, "GET", std::move(url), {}, http::BodyPolicy::OnlySuccess,
        reading<std::vector<Item>>(
            [list](
                const http::Response& response) -> std::expected<std::vector<Item>, std::string> {
                auto envelope = models::read<Envelope>(response.body);
                if (!envelope) return std::unexpected(std::move(envelope.error()));
                // The envelope is a local that ends here, so its list is moved out instead of
                // copied.
                return std::move((*envelope).*list);
            },
            std::move(done)));
}

std::string site_url(const ApiChannel& channel, const SiteRef& site) {
    // Server 7 and site 42 give "/servers/7/sites/42" after the base. There is no trailing slash,
    // so callers append a path that starts with one.
    return channel.base_url + "/servers/" + std::to_string(site.server_id) + "/sites/" +
           std::to_string(site.site_id);
}

}  // namespace

void organizations(const ApiCallback<std::vector<jsonapi::Organization>>& done) {
    // Runs `done` on the caller's thread before returning, so the caller must not hold a lock that
    // `done` also takes.
    done(std::vector<jsonapi::Organization>{});
}

void server_listing(const ApiChannel& channel, ApiCallback<ServerListing> done) {
    fetch_list(
        channel, channel.base_url + "/servers", &models::ServersResponse::servers,
        ApiCallback<std::vector<models::Server>>(
            [done = std::move(done)](ApiResult<std::vector<models::Server>>&& list) {
                // The error has to be moved into a new result because the two results have
                // different value types.
                if (!list) {
                    done(std::unexpected(std::move(list.error())));
                    return;
                }
                // The second member stays empty: one request either lists the servers or fails as
                // a whole, so there is no partial refusal to report.
                done(ApiResult<ServerListing>(std::in_place, ServerListing{std::move(*list), {}}));
            }));
}

void sites_for_server(const ApiChannel& channel, const models::Server& server,
                      ApiCallback<std::vector<models::Site>> done) {
    fetch_list(channel, channel.base_url + "/servers/" + std::to_string(server.id) + "/sites",
               &models::SitesResponse::sites, std::move(done));
}

void all_sites(const ApiChannel& channel, std::vector<models::Server> servers,
               ApiCallback<std::vector<models::Site>> done) {
    // sites_for_server is passed as the step to run for a server, so its signature has to stay
    // what server_by_server calls.
    server_by_server(channel, std::move(servers), sites_for_server, std::move(done));
}

void deploy(const ApiChannel& channel, const SiteRef& site, ApiCallback<DeployStarted> done) {
    exchange(channel, "POST", site_url(channel, site) + "/deployment/deploy", {},
             http::BodyPolicy::Never, [done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 // Left at its defaults, as no body was kept that could fill it.
                 done(DeployStarted{});
             });
}

void deployment_history(const ApiChannel& channel, const SiteRef& site,
                        ApiCallback<std::vector<models::Deployment>> done) {
    fetch_list(channel, site_url(channel, site) + "/deployment-history",
               &models::DeploymentHistoryResponse::deployments, std::move(done));
}

void deployment(const ApiChannel& channel, const SiteRef& site, std::uint64_t deployment_id,
                ApiCallback<models::Deployment> done) {
    // Fetches the whole history to find one entry, so the cost grows with the history and not with
    // the one deployment asked for.
    deployment_history(channel, site,
                       [deployment_id, done = std::move(done)](
                           ApiResult<std::vector<models::Deployment>>&& history) {
                           if (!history) {
                               done(std::unexpected(std::move(history.error())));
                               return;
                           }
                           auto found =
                               std::ranges::find(*history, deployment_id, &models::Deployment::id);
                           if (found == history->end()) {
                               // The history request itself succeeded, so no response carries this
                               // status. It is set by hand, next to the text, so that code testing
                               // `status` sees a missing deployment as a 404.
                               ApiError error = ApiError::server(http_status_text(404));
                               error.status = 404;
                               done(std::unexpected(std::move(error)));
                               return;
                           }
                           // The history belongs to this callback, so the entry can be moved out
                           // of it.
                           done(std::move(*found));
                       });
}

void deployment_log(const ApiChannel& channel, const SiteRef& site, ApiCallback<std::string> done) {
    exchange(channel, "GET", site_url(channel, site) + "/deployment/log", {},
             http::BodyPolicy::OnlySuccess,
             reading<std::string>(
                 [](const http::Response& response) -> jsonapi::Read<std::string> {
                     // The body is text and not an envelope, and decoding has no failure of its
                     // own, so this reader always gives a value.
                     return charset::decode_body(response.body, response.content_type);
                 },
                 std::move(done)));
}

}  // namespace quaylight::forge::legacy
