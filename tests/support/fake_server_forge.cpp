/*
 * Turns each request that reaches the handler into a JSON answer built from organizations and
 * deployments held in memory. The constructor's handler passes it to answer(), through the rate
 * limiter when one is set; answer() checks the login and the Accept header, matches path segments,
 * checks the scope, then builds and pages the resources. Deployments are stored as they were
 * created, and current() works out at reading time how far a walked one has come, so no timer runs
 * for them. Connections have their own threads: mutex_ guards deployments, walks and reset counts,
 * while the public settings have no such guard and must be set before the first request.
 */
#include "fake_server_forge.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <thread>

#include "rate_limit.hpp"

#include <nlohmann/json.hpp>

namespace quaylight::test {

namespace {

using nlohmann::json;

// An absent value becomes an explicit null, so the key stays in the document and a client has to
// cope with null rather than with a missing key.
json optional(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

Reply error(int status, const std::string& message) {
    return Reply::json(json{{"message", message}}.dump(), status);
}

// Cuts the query off first, then drops empty segments: "/api//orgs/?x=1" gives {"api", "orgs"}.
// Segments are not percent-decoded. answer() routes by the count and index of these parts.
std::vector<std::string> split_path(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last segment has no slash after it, so the end of the path stands in for one; start then
    // becomes size + 1, which ends the loop.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Accepts the text only when all of it is an unsigned decimal: "12" gives 12, while "", "-1",
// "12a" and a value beyond 64 bits give nullopt. Callers turn that into a 404 for ids and a 422
// for paging values.
std::optional<std::uint64_t> number(const std::string& text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The cursor names the offset of the next item; "==" makes the client encode it.
std::string cursor_for(std::size_t offset) {
    return "o" + std::to_string(offset) + "==";
}

// Reverses cursor_for(): "o30==" has five characters, so the two after the "o" are read as 30. The
// two affix checks guarantee at least three characters, so size() - 3 cannot wrap; "o==" leaves no
// digits and is refused.
std::optional<std::size_t> offset_of(const std::string& cursor) {
    if (!cursor.starts_with('o') || !cursor.ends_with("==")) return std::nullopt;
    auto value = number(cursor.substr(1, cursor.size() - 3));
    if (!value) return std::nullopt;
    return static_cast<std::size_t>(*value);
}

// The doubled braces matter: nlohmann::json makes an object from a list of pairs, whereas a single
// {"href", href} would become an array of two strings.
json self_link(const std::string& href) {
    return json{{"self", {{"href", href}}}};
}

// The id appears twice on purpose: as a string at the top, as JSON:API demands, and as a number
// among the attributes.
json server_resource(const ForgeServer& server) {
    return {{"id", std::to_string(server.id)},
            {"type", "servers"},
            {"attributes",
             {{"id", server.id},
              {"name", server.name},
              {"ip_address", optional(server.ip_address)},
              {"is_ready", server.is_ready},
              // Null on freshly created servers although documented otherwise.
              {"revoked", nullptr},
              {"connection_status", nullptr},
              {"type", "app"},
              {"php_version", "php84"}}},
            {"links", self_link("/api/servers/" + std::to_string(server.id))}};
}

// Without a server_id the resource has no "relationships" key at all; listed_site() in answer()
// may still add one for the latest deployment.
json site_resource(const ForgeSite& site, std::optional<std::uint64_t> server_id) {
    json resource = {{"id", std::to_string(site.id)},
                     {"type", "sites"},
                     {"attributes",
                      {{"name", site.name},
                       {"status", "installed"},
                       {"deployment_status", optional(site.deployment_status)},
                       {"https", site.https},
                       {"repository",
                        {{"provider", "github"},
                         {"url", optional(site.repository_url)},
                         {"branch", optional(site.repository_branch)},
                         {"status", nullptr}}},
                       {"aliases", nullptr},
                       {"shared_paths", json::array()},
                       {"php_version", "PHP 8.4"}}},
                     {"links", self_link("/api/sites/" + std::to_string(site.id))}};
    if (server_id) {
        resource["relationships"] = {
            {"server", {{"data", {{"type", "servers"}, {"id", std::to_string(*server_id)}}}}}};
    }
    return resource;
}

// The timestamps are fixed texts, the same for each deployment, so they carry no order; answer()
// orders by id or by list position instead. Only "queued" leaves started_at null; any other status
// counts as started here.
json deployment_resource(const ForgeDeployment& deployment) {
    const bool queued = deployment.status == "queued";
    return {{"id", std::to_string(deployment.id)},
            {"type", "deployments"},
            {"attributes",
             {{"status", deployment.status},
              {"type", "API"},
              {"started_at", queued ? json(nullptr) : json("2026-12-15T10:00:00.000000Z")},
              {"ended_at", nullptr},
              {"commit",
               {{"hash", optional(deployment.commit_hash)},
                {"author", optional(deployment.commit_author)},
                {"message", optional(deployment.commit_message)},
                {"branch", nullptr}}},
              {"created_at", "2026-12-15T09:59:59.000000Z"}}}};
}

}  // namespace

std::vector<ForgeOrganization> account_of(std::size_t organizations, std::size_t servers,
                                          std::size_t sites) {
    static constexpr std::array<std::pair<const char*, const char*>, 4> names = {
        {{"acme", "Acme"}, {"zeta", "Zeta"}, {"kilo", "Kilo"}, {"mira", "Mira"}}};
    std::vector<ForgeOrganization> account;
    for (std::size_t o = 0; o < organizations; ++o) {
        ForgeOrganization org;
        if (o < names.size()) {
            org.slug = names.at(o).first;
            org.name = names.at(o).second;
        } else {
            // Names beyond the table count from one: the fifth organization has o = 4 and becomes
            // "org-5".
            org.slug = "org-" + std::to_string(o + 1);
            org.name = "Org-" + std::to_string(o + 1);
        }
        for (std::size_t s = 1; s <= servers; ++s) {
            // Continues the numbering across organizations: with 20 servers each, the first server
            // of the second organization is 1 * 20 + 1 = 21.
            const std::uint64_t server = (o * servers) + s;
            ForgeServer entry{.id = server, .name = "web-" + std::to_string(server), .sites = {}};
            for (std::uint64_t site = 0; site < sites; ++site) {
                // Each server owns a block of 100 site ids: server 21 has 2100 to 2199. A 101st
                // site of server 1 would get 200, the id of server 2's first site.
                const std::uint64_t id = (server * 100) + site;
                entry.sites.push_back({.id = id, .name = "site-" + std::to_string(id) + ".test"});
            }
            org.servers.push_back(std::move(entry));
        }
        account.push_back(std::move(org));
    }
    return account;
}

std::vector<ForgeOrganization> large_account() {
    return account_of(2, 20, 15);
}

// A repeated key keeps its last value, a key without "=" maps to an empty string, and a target
// without "?" gives an empty map.
std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> query;
    auto question = target.find('?');
    if (question == std::string::npos) return query;
    auto decode = [](std::string_view text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // An escape needs two more characters after the "%": "%5B" is decoded, while a "%5" or
            // "%" at the very end is copied as it stands.
            if (text[i] == '%' && i + 2 < text.size() + 0 && i + 2 <= text.size() - 1) {
                unsigned value = 0;
                std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
                out += static_cast<char>(value);
                // Skips the two digits; the loop's own increment then passes the last character of
                // the escape.
                i += 2;
            } else {
                out += text[i] == '+' ? ' ' : text[i];
            }
        }
        return out;
    };
    std::string_view rest(target);
    rest.remove_prefix(question + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        // Splits at the first "=" only, so an unencoded cursor such as "o30==" keeps its trailing
        // signs in the value. Decoding comes after splitting, so that an encoded "&" or "=" stays
        // part of its text.
        auto equals = pair.find('=');
        query[decode(pair.substr(0, equals))] =
            equals == std::string_view::npos ? "" : decode(pair.substr(equals + 1));
        // Without this stop, amp + 1 would wrap to 0 for the last pair, nothing would be removed
        // and the loop would never end.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return query;
}

// Installs the server's fallback handler, so a route that a test adds through server() wins over
// all of this. Both limited_ and delay are looked up per request, which lets them be set after
// construction.
FakeForge::FakeForge() {
    server_.set_handler([this](const RecordedRequest& request) {
        Reply reply = limited_ ? limited_(request) : answer(request);
        // A positive delay applies to whatever reply was made, errors and rate-limited answers
        // included.
        return delay.count() > 0 ? reply.with_delay(delay) : reply;
    });
}

// Takes the stages off elapsed one by one until it falls inside one; a stage's end already belongs
// to the next. With queued 2s, deploying 4s and two output lines, 1s gives queued and 0 lines, 3s
// deploying and 1, 4s deploying and 2, and 6s the end word and both.
std::pair<std::string, std::size_t> ForgeWalk::at(std::chrono::nanoseconds elapsed) const {
    // The total is needed before the walk starts, because several deploying stages share one
    // output and the lines are spread over their combined time.
    std::chrono::nanoseconds deploying_total{0};
    for (const auto& [word, length] : stages) {
        if (word == "deploying") deploying_total += length;
    }
    std::chrono::nanoseconds deploying_done{0};
    for (const auto& [word, length] : stages) {
        if (elapsed < length) {
            if (word != "deploying") return {word, 0};
            // One more line for every equal share of the deploying time, the first at its start.
            const auto share = (deploying_done + elapsed) * output.size() / deploying_total;
            // share stays below output.size() when there are lines, so adding one cannot pass the
            // end; the min() matters for an empty output, where it keeps the count at 0.
            return {word, std::min(output.size(), 1 + static_cast<std::size_t>(share))};
        }
        if (word == "deploying") deploying_done += length;
        elapsed -= length;
    }
    return {end, output.size()};
}

FakeForge::~FakeForge() = default;

// limited_ takes the place of answer() in the constructor's handler. The limiter is stored in
// limit_ first, since wrap() is called on it and rate_limit() hands it out.
void FakeForge::limit_rate(std::size_t per_minute, ResetHeader reset) {
    limit_ = std::make_unique<RateLimit>(per_minute, reset);
    limited_ = limit_->wrap([this](const RecordedRequest& request) { return answer(request); });
}

// Works on copies and leaves deployments_ untouched: a walked deployment stays stored as queued,
// and its status and output depend only on `now`. Those without a walk come back exactly as
// stored. Stored order is kept, which callers rely on for finding the newest.
std::vector<ForgeDeployment> FakeForge::current(std::uint64_t site_id,
                                                std::chrono::steady_clock::time_point now,
                                                bool listing) const {
    std::vector<ForgeDeployment> list;
    auto found = deployments_.find(site_id);
    if (found == deployments_.end()) return list;
    for (ForgeDeployment deployment : found->second) {
        auto walked = walked_.find(deployment.id);
        if (walked == walked_.end()) {
            list.push_back(std::move(deployment));
            continue;
        }
        const auto& [created, life] = walked->second;
        const auto elapsed = now - created;
        // Leaves the deployment out of lists for now, though the same call with listing false
        // returns it.
        if (listing && elapsed < life.unlisted) continue;
        const auto [status, lines] = life.at(elapsed);
        deployment.status = status;
        // The output is rebuilt from the walk's first lines on each reading, so repeated calls do
        // not append a line twice.
        deployment.output.clear();
        for (std::size_t i = 0; i < lines; ++i) deployment.output += life.output[i];
        list.push_back(std::move(deployment));
    }
    return list;
}

// Serves both tests and the POST branch of answer(). It locks mutex_ itself, and a std::mutex must
// not be locked twice by one thread, so callers must not hold it.
ForgeDeployment FakeForge::start_deployment(std::uint64_t site_id) {
    ForgeDeployment created;
    std::lock_guard lock(mutex_);
    // One counter serves all sites, so ids are unique across them and a higher id means a later
    // start; the server-wide list sorts by that.
    created.id = next_deployment_id_++;
    created.commit_hash = "0123456789abcdef";
    created.commit_author = "Ada";
    created.commit_message = "Ship it";
    deployments_[site_id].push_back(created);
    // The walk is copied with the start time, so changing `walk` later affects only deployments
    // started afterwards.
    if (walk) walked_[created.id] = {std::chrono::steady_clock::now(), *walk};
    return created;
}

// The vector must be ordered oldest first, since its last entry is taken as the latest. Walks
// already recorded stay, and a deployment given here under a walked id follows that walk. Ids
// below 9000 stay clear of those start_deployment() hands out.
void FakeForge::set_deployments(std::uint64_t site_id, std::vector<ForgeDeployment> deployments) {
    std::lock_guard lock(mutex_);
    deployments_[site_id] = std::move(deployments);
}

// Includes deployments still hidden from lists, which is how answer() finds a new one by id at
// once. Takes the lock, so it must not be called with mutex_ held.
std::vector<ForgeDeployment> FakeForge::deployments_of(std::uint64_t site_id) const {
    std::lock_guard lock(mutex_);
    return current(site_id, std::chrono::steady_clock::now(), false);
}

std::size_t FakeForge::resets_of(std::uint64_t site_id) const {
    std::lock_guard lock(mutex_);
    auto found = resets_.find(site_id);
    return found == resets_.end() ? 0 : found->second;
}

// The order of checks decides which error a client sees: login (401), Accept (406), path (404),
// then the scope (403). An unknown server therefore answers 404 even to a token without the scope.
Reply FakeForge::answer(const RecordedRequest& request) {
    const std::string bearer = request.header("Authorization").value_or("");
    const std::string sent = bearer.starts_with("Bearer ") ? bearer.substr(7) : std::string();
    // A further login sees its own organizations only; none: every organization.
    std::optional<std::set<std::string>> visible;
    // The test for an empty header refuses a request without Authorization even if a test has set
    // an empty token.
    if (sent != token || bearer.empty()) {
        auto other = other_tokens.find(sent);
        if (bearer.empty() || other == other_tokens.end()) return error(401, "Unauthenticated.");
        visible = other->second;
    }
    // Forge's contract names only JSON:API for its answers: a strict server refuses a request
    // that does not accept it.
    if (strict_accept && request.header("Accept").value_or("").find("application/vnd.api+json") ==
                             std::string::npos) {
        return error(406, "Not Acceptable.");
    }
    const auto parts = split_path(request.path);
    const auto query = query_of(request.path);
    // Gives the refusal to send, or nullopt to go on. The scopes belong to the whole fake, so they
    // hold for the main token and the further ones alike.
    auto needs = [this](const char* scope) -> std::optional<Reply> {
        if (scopes.contains(scope)) return std::nullopt;
        return forbidden_message.empty() ? Reply::json("{}", 403) : error(403, forbidden_message);
    };
    // One page of `items`, with Forge's paging keys; `links` is [] when there is no other page.
    auto page = [&](const std::vector<json>& items) -> Reply {
        std::size_t size = page_cap;
        if (auto asked = query.find("page[size]"); asked != query.end()) {
            auto value = number(asked->second);
            if (!value || *value == 0) return error(422, "The page.size field must be an integer.");
            // A size above the cap is lowered, not refused: 100 asked with a cap of 30 gives pages
            // of 30, and per_page reports the 30.
            size = std::min<std::size_t>(*value, page_cap);
        }
        std::size_t offset = 0;
        if (auto cursor = query.find("page[cursor]"); cursor != query.end()) {
            auto parsed = offset_of(cursor->second);
            if (!parsed) return error(422, "Invalid cursor.");
            offset = *parsed;
        }
        json data = json::array();
        json included = json::array();
        // An offset at or past the end simply gives an empty page with no next cursor.
        for (std::size_t i = offset; i < items.size() && i < offset + size; ++i) {
            json item = items[i];
            // A related resource asked for with include= goes into "included".
            if (auto related = item.find("_included"); related != item.end()) {
                // "_included" is a private key by which listed_site() hands over the related
                // resource; it is moved out here so that it never reaches the client.
                included.push_back(*related);
                item.erase("_included");
            }
            data.push_back(std::move(item));
        }
        // With 45 items and a size of 30, the first page has 30 < 45 and gives "o30=="; the second
        // has 60 < 45, false, and gives null. With exactly 60 items the second page is the last,
        // so no empty page follows.
        const bool more = offset + size < items.size();
        json meta = {{"path", request.path.substr(0, request.path.find('?'))},
                     {"per_page", size},
                     {"next_cursor", more ? json(cursor_for(offset + size)) : json(nullptr)},
                     {"prev_cursor", offset > 0 ? json(cursor_for(0)) : json(nullptr)}};
        // The link's .invalid domain is reserved and does not resolve, so a client must page on by
        // meta.next_cursor rather than by following the link.
        json links = more ? json{{"next", "http://forge.invalid/next"}} : json::array();
        json document = {{"data", data}, {"links", links}, {"meta", meta}};
        if (!included.empty()) document["included"] = included;
        return Reply::text(document.dump(), "application/vnd.api+json");
    };
    // Searches within the value, so a list such as "server,latestDeployment" matches as well.
    const bool include_latest = query.contains("include") &&
                                query.at("include").find("latestDeployment") != std::string::npos;
    // A site resource, with its latest deployment when include=latestDeployment asked for it.
    auto listed_site = [&](const ForgeSite& site, std::optional<std::uint64_t> server_id) {
        json resource = site_resource(site, server_id);
        if (!include_latest) return resource;
        std::vector<ForgeDeployment> list;
        {
            std::lock_guard lock(mutex_);
            list = current(site.id, std::chrono::steady_clock::now(), true);
        }
        // A site with no listed deployment keeps the relationship, with null as its data.
        json link = nullptr;
        if (!list.empty()) {
            link = {{"type", "deployments"}, {"id", std::to_string(list.back().id)}};
            resource["_included"] = deployment_resource(list.back());
        }
        // Indexing creates "relationships" when missing and otherwise adds to it, so the server
        // relationship from site_resource() survives.
        resource["relationships"]["latestDeployment"] = {{"data", link}};
        return resource;
    };

    if (parts.size() == 2 && parts[0] == "api" && parts[1] == "me" && request.method == "GET") {
        auto name = user_names.find(sent);
        if (name == user_names.end()) return error(403, forbidden_message);
        return Reply::text(
            json{{"data",
                  {{"id", "1"}, {"type", "users"}, {"attributes", {{"name", name->second}}}}}}
                .dump(),
            "application/vnd.api+json");
    }
    if (parts.size() < 2 || parts[0] != "api" || parts[1] != "orgs") {
        return error(404, "Not found.");
    }
    if (parts.size() == 2 && request.method == "GET") {
        if (auto refused = needs("organization:view")) return *refused;
        std::vector<json> items;
        items.reserve(organizations.size());
        for (const auto& org : organizations) {
            if (visible && !visible->contains(org.slug)) continue;
            // Ids are numbered over the visible organizations only: "zeta" is 1001 after "acme"
            // but 1000 for a token that sees it alone. The slug is what stays the same and what
            // paths use.
            items.push_back(
                {{"id", std::to_string(1000 + items.size())},
                 {"type", "organizations"},
                 {"attributes", {{"name", org.name}, {"slug", org.slug}, {"created_at", nullptr}}},
                 {"links", self_link("/api/orgs/" + org.slug)}});
        }
        return page(items);
    }
    auto org = std::ranges::find(organizations, parts[2], &ForgeOrganization::slug);
    // A hidden organization answers just like an unknown one, so a token cannot tell the two
    // apart.
    if (org == organizations.end() || (visible && !visible->contains(org->slug)))
        return error(404, "Organization not found.");
    if (parts.size() == 4 && parts[3] == "servers" && request.method == "GET") {
        if (auto refused = needs("server:view")) return *refused;
        std::vector<json> items;
        for (const auto& server : org->servers) items.push_back(server_resource(server));
        return page(items);
    }
    if (parts.size() == 4 && parts[3] == "sites" && request.method == "GET") {
        if (auto refused = needs("server:view")) return *refused;
        const bool with_server =
            query.contains("include") && query.at("include").find("server") != std::string::npos;
        std::vector<json> items;
        for (const auto& server : org->servers) {
            for (const auto& site : server.sites) {
                items.push_back(
                    listed_site(site, with_server ? std::optional(server.id) : std::nullopt));
            }
        }
        return page(items);
    }
    // From here on a path names a server and at least one segment after it, which makes parts[4]
    // and parts[5] readable.
    if (parts.size() < 6 || parts[3] != "servers") return error(404, "Not found.");
    auto server_id = number(parts[4]);
    // An id that is not a number goes straight to end(), and so shares the 404 of an unknown
    // server.
    auto server = server_id ? std::ranges::find(org->servers, *server_id, &ForgeServer::id)
                            : org->servers.end();
    if (server == org->servers.end()) return error(404, "Server not found.");
    if (parts.size() == 6 && parts[5] == "sites" && request.method == "GET") {
        if (auto refused = needs("server:view")) return *refused;
        std::vector<json> items;
        for (const auto& site : server->sites) items.push_back(listed_site(site, std::nullopt));
        return page(items);
    }
    if (parts.size() == 6 && parts[5] == "deployments" && request.method == "GET") {
        if (!server_deployments) return error(404, "Not found.");
        if (auto refused = needs("server:view")) return *refused;
        // The server's deployments, newest (highest id) first, each naming its site.
        std::vector<std::pair<std::uint64_t, json>> all;
        {
            // Held over all sites, so that no deployment is added between reading one site and the
            // next; current() requires it as well.
            std::lock_guard lock(mutex_);
            for (const auto& site : server->sites) {
                for (const auto& deployment :
                     current(site.id, std::chrono::steady_clock::now(), true)) {
                    json resource = deployment_resource(deployment);
                    resource["relationships"] = {
                        {"site", {{"data", {{"type", "sites"}, {"id", std::to_string(site.id)}}}}}};
                    all.emplace_back(deployment.id, std::move(resource));
                }
            }
        }
        // Compares by id alone; the projection keeps the JSON documents out of the ordering.
        std::ranges::sort(all, std::greater<>{}, &std::pair<std::uint64_t, json>::first);
        std::vector<json> items;
        items.reserve(all.size());
        for (auto& [id, resource] : all) items.push_back(std::move(resource));
        return page(items);
    }
    // In "/api/orgs/acme/servers/1/sites/100/deployments/9000/log", index 6 is the site, 8 the
    // deployment and 9 the "log". The eight segments up to "deployments" are required for
    // everything below.
    if (parts.size() < 8 || parts[5] != "sites" || parts[7] != "deployments") {
        return error(404, "Not found.");
    }
    auto site_id = number(parts[6]);
    // Looks only among this server's sites, so a valid site id under the wrong server is a 404.
    auto site =
        site_id ? std::ranges::find(server->sites, *site_id, &ForgeSite::id) : server->sites.end();
    if (site == server->sites.end()) return error(404, "Site not found.");

    if (parts.size() == 8 && request.method == "POST") {
        if (auto refused = needs("site:manage-deploys")) return *refused;
        // The answer shows the deployment as created, still queued, even when `walk` is set.
        const ForgeDeployment created = start_deployment(site->id);
        if (!deploy_answer_names_id) return Reply::json("", 202);
        return Reply::json(json{{"data", deployment_resource(created)}}.dump(), 202);
    }
    if (parts.size() == 8 && request.method == "GET") {
        if (auto refused = needs("server:view")) return *refused;
        std::vector<ForgeDeployment> list;
        {
            std::lock_guard lock(mutex_);
            list = current(site->id, std::chrono::steady_clock::now(), true);
        }
        // Reversing is enough because the list is oldest first. Other sort values are ignored and
        // leave that order.
        if (query.contains("sort") && query.at("sort") == "-created_at") {
            std::ranges::reverse(list);
        }
        std::vector<json> items;
        items.reserve(list.size());
        for (const auto& deployment : list) items.push_back(deployment_resource(deployment));
        return page(items);
    }
    // "status" stands where a deployment id would; the method tells them apart, and a GET there
    // fails as an unknown deployment.
    if (parts.size() == 9 && parts[8] == "status" && request.method == "DELETE") {
        if (auto refused = needs("site:manage-deploys")) return *refused;
        std::lock_guard lock(mutex_);
        ++resets_[site->id];
        return Reply::json("", 204);
    }
    if (parts.size() == 9 && request.method == "GET") {
        if (auto refused = needs("server:view")) return *refused;
        auto deployment_id = number(parts[8]);
        // Uses the view that includes unlisted deployments, so a client that knows the id from the
        // POST can poll it before the list shows it.
        for (const auto& deployment : deployments_of(site->id)) {
            if (deployment_id && deployment.id == *deployment_id) {
                return Reply::text(json{{"data", deployment_resource(deployment)}}.dump(),
                                   "application/vnd.api+json");
            }
        }
        return error(404, "Deployment not found.");
    }
    // Reading the log takes the scope for managing deploys, whereas the deployment itself needs
    // only "server:view".
    if (parts.size() == 10 && parts[9] == "log" && request.method == "GET") {
        if (auto refused = needs("site:manage-deploys")) return *refused;
        auto deployment_id = number(parts[8]);
        for (const auto& deployment : deployments_of(site->id)) {
            if (deployment_id && deployment.id == *deployment_id) {
                // Nothing to show before the deployment has started.
                if (deployment.status == "queued" || deployment.status == "pending") {
                    return error(404, "Not found.");
                }
                // For a walked deployment the output holds the lines reached so far, so repeated
                // requests see it grow.
                return Reply::json(json{{"data",
                                         {{"id", parts[8]},
                                          {"type", "deploymentOutputs"},
                                          {"attributes", {{"output", deployment.output}}},
                                          {"links", self_link(request.path)}}}}
                                       .dump());
            }
        }
        return error(404, "Deployment not found.");
    }
    // A known path with an unsupported method, such as PUT on a site's deployments, also ends here
    // with 404 rather than 405.
    return error(404, "Not found.");
}

}  // namespace quaylight::test
