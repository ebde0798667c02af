/*
 * Brings two kinds of reply to one WatchReading. The site lists are walked page by page through
 * walk_latest, which counts pages on the side and keeps sites that have no deployment. The recent
 * deployments of a server are a single page, folded here to one entry per site, so a site without
 * a deployment on that page is absent from the reading. Callers therefore can't take absence in
 * the second kind as proof that a site was never deployed.
 */
#define QUAYLIGHT_FORGE_CLIENT_INTERNAL
#include "forge/api_watch_reads.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "forge/api_current.hpp"

namespace quaylight::forge::current {

namespace {

// Counts the pages a walk reads and the size of one that had a next page.
struct PageCount {
    std::size_t pages = 0;
    std::size_t page_size = 0;
    template <class T>
    void saw(const jsonapi::Read<jsonapi::Page<T>>& page) {
        // A page that fails to read is counted too, since its request was spent all the same.
        ++pages;
        // Only a page with a successor shows the full size; a last page may be short. Pages of 30,
        // 30 and 12 items give 3 pages and size 30, while a lone page of 12 gives 1 page and size
        // 0.
        if (page && page->next_cursor) page_size = std::max(page_size, page->items.size());
    }
};

// A walk of a site list with latest deployments, answered as the watch reads it.
void walk_latest(const ApiChannel& channel, std::string url, Query query,
                 const std::string& organization, std::optional<std::uint64_t> server_id,
                 ApiCallback<WatchReading> done) {
    // Shared by the page reader, which adds to it, and the final callback, which reads the totals.
    // Both can run after this function has returned, so a local would be gone by then.
    auto count = std::make_shared<PageCount>();
    walk<jsonapi::SiteLatest>(
        channel, std::move(url), std::move(query), scope_servers,
        [count, server_id](std::string_view body) {
            // With a server id each site gets that id; without one the reader takes it from the
            // site's own relationships.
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
            // Sites whose `latest` is empty are passed on as well, so the reading covers the whole
            // list.
            for (const auto& entry : listed) {
                reading.sites.push_back(
                    {organization, entry.site.server_id, entry.site.id, entry.latest});
            }
            done(std::move(reading));
        });
}

}  // namespace

void latest_of_server_sites(const ApiChannel& channel, const std::string& organization,
                            std::uint64_t server_id, ApiCallback<WatchReading> done) {
    walk_latest(channel,
                channel.base_url + org_path(organization) + "/servers/" +
                    std::to_string(server_id) + "/sites",
                {{"include", "latestDeployment"}}, organization, server_id, std::move(done));
}

void latest_of_organization_sites(const ApiChannel& channel, const std::string& organization,
                                  ApiCallback<WatchReading> done) {
    // `server` is included because no server id is given here, and read_sites fails a site that
    // lacks relationships.server.data.
    walk_latest(channel, channel.base_url + org_path(organization) + "/sites",
                {{"include", "latestDeployment,server"}}, organization, std::nullopt,
                std::move(done));
}

void recent_server_deployments(const ApiChannel& channel, const std::string& organization,
                               std::uint64_t server_id, ApiCallback<WatchReading> done) {
    // Only the first 30 deployments are looked at. If one busy site fills all 30, the server's
    // other sites do not appear in the reading.
    const Query query = {{"include", "site"}, {"sort", "-created_at"}, {"page[size]", "30"}};
    exchange(channel, "GET",
             with_query(channel.base_url + org_path(organization) + "/servers/" +
                            std::to_string(server_id) + "/deployments",
                        query),
             scope_servers, http::BodyPolicy::OnlySuccess,
             reading<WatchReading>(
                 [organization,
                  server_id](const http::Response& response) -> jsonapi::Read<WatchReading> {
                     auto page = jsonapi::read_server_deployments(response.body, server_id);
                     if (!page) return std::unexpected(std::move(page.error()));
                     // One request was made. The page size stays 0 because this read follows no
                     // next page.
                     WatchReading reading{{}, 1, 0};
                     for (auto& deployment : page->items) {
                         // A linear search is enough for one page, and it keeps the sites in the
                         // order in which they first appear.
                         auto same = std::ranges::find_if(reading.sites, [&](const auto& entry) {
                             return entry.site_id == deployment.site_id;
                         });
                         // The higher id wins, whatever the order of the page: ids 12, 15 and 9 of
                         // one site store 12, replace it by 15 and skip 9.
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

}  // namespace quaylight::forge::current
