#include "tray.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <unordered_map>

#include "base/runtime.hpp"
#include "config.hpp"
#include "follow/monitor_set.hpp"
#include "state.hpp"
#include "update_check.hpp"
#include "window_table.hpp"

namespace quaylight::tray {

namespace {

using menu::Item;
using menu::Separator;
using menu::Submenu;

// Rebuilds run on the main thread and on workers and reach the shell in any order; the
// revision lets the shell keep the one built from the newest state.
std::atomic<std::uint64_t> last_menu_revision{0};

std::string decimal(std::uint64_t value) {
    return std::to_string(value);
}

// Whether the activity is about that site of that server (an activity or a server without an
// organization or account matches by ids alone).
bool concerns(const follow::SiteActivity& activity, const models::Server& server,
              const models::Site& site) {
    const auto& key = activity.site;
    return key.server_id == server.id && key.site_id == site.id &&
           (!key.organization || !server.organization_slug ||
            key.organization == server.organization_slug) &&
           (key.account.empty() || !server.account || key.account == *server.account);
}

menu::Mark mark_of(const std::vector<follow::SiteActivity>& activity, const models::Server& server,
                   const models::Site& site) {
    for (const auto& entry : activity) {
        if (!concerns(entry, server, site)) continue;
        if (entry.deploying) return menu::Mark::Deploying;
        if (entry.failed) return menu::Mark::Failed;
    }
    return menu::Mark::None;
}

// The servers section: one disabled hint, or the "servers" submenu grouped by server.
menu::Entry servers_section(bool has_token, const std::vector<models::Server>& servers,
                            const std::vector<models::Site>& visible_sites,
                            const std::vector<follow::SiteActivity>& activity) {
    if (!has_token) return Item{"no-token", "Add API token in Settings...", false};
    if (servers.empty()) return Item{"no-servers", "No servers found", false};
    if (visible_sites.empty()) return Item{"no-sites", "No sites selected", false};

    // Server ids are unique only within an organization: sites go to the server of their own
    // organization (a site cached without one goes to the server with its id).
    auto belongs = [](const models::Site& site, const models::Server& server) {
        return site.server_id == server.id &&
               (!site.organization_slug || site.organization_slug == server.organization_slug);
    };
    // Where an id is shared, the menu ids name the organization too.
    auto shared_id = [&servers](const models::Server& server) {
        return std::ranges::any_of(servers, [&server](const models::Server& other) {
            return other.id == server.id && other.organization_slug != server.organization_slug;
        });
    };

    // With servers of several organizations, each organization's servers follow a disabled
    // header with its name, organizations in the order of their first cached server. Servers
    // without an organization come last, without a header.
    std::vector<std::optional<std::string>> organizations;
    for (const auto& server : servers) {
        if (std::ranges::find(organizations, server.organization_slug) == organizations.end()) {
            organizations.push_back(server.organization_slug);
        }
    }
    std::stable_partition(organizations.begin(), organizations.end(),
                          [](const auto& slug) { return slug.has_value(); });
    const bool headed =
        std::ranges::count_if(organizations, [](const auto& slug) { return slug.has_value(); }) > 1;

    Submenu section{"servers", "Servers", true, {}};
    for (const auto& organization : organizations) {
        bool header_added = false;
        for (const auto& server : servers) {
            if (server.organization_slug != organization) continue;
            std::vector<const models::Site*> sites;
            for (const auto& site : visible_sites) {
                if (belongs(site, server)) sites.push_back(&site);
            }
            if (sites.empty()) continue;
            if (headed && organization && !header_added) {
                section.entries.emplace_back(Item{"org:" + *organization,
                                                  server.organization_name.value_or(*organization),
                                                  false});
                header_added = true;
            }
            const std::string org_suffix =
                shared_id(server) && organization ? ":" + *organization : std::string();
            Submenu server_menu{"server:" + decimal(server.id) + org_suffix, server.name, true, {}};
            for (const auto* site : sites) {
                server_menu.entries.emplace_back(
                    Item{"deploy:" + decimal(server.id) + ":" + decimal(site->id) + org_suffix,
                         site->name, true, mark_of(activity, server, *site)});
            }
            section.entries.emplace_back(std::move(server_menu));
        }
    }
    return section;
}

// With several accounts: each account's organizations in turn, each headed "<organization>
// (<account>)" (servers without an organization under "<account>"), and every id naming the
// account, so that a choice never reaches another account's site of the same ids.
menu::Entry accounts_section(const std::vector<models::Server>& servers,
                             const std::vector<models::Site>& visible_sites,
                             const std::vector<follow::SiteActivity>& activity,
                             const std::vector<MenuAccount>& accounts) {
    const auto& first = accounts.front().key;
    const auto owner = [&first](const std::optional<std::string>& account) {
        return account.value_or(first);
    };
    Submenu section{"servers", "Servers", true, {}};
    for (const auto& account : accounts) {
        if (account.problem) {
            section.entries.emplace_back(Item{"account-problem:" + account.key,
                                              account.name + ": " + *account.problem, false});
            continue;
        }
        std::vector<std::optional<std::string>> organizations;
        for (const auto& server : servers) {
            if (owner(server.account) == account.key &&
                std::ranges::find(organizations, server.organization_slug) == organizations.end())
                organizations.push_back(server.organization_slug);
        }
        std::stable_partition(organizations.begin(), organizations.end(),
                              [](const auto& slug) { return slug.has_value(); });
        for (const auto& organization : organizations) {
            bool header_added = false;
            for (const auto& server : servers) {
                if (owner(server.account) != account.key ||
                    server.organization_slug != organization)
                    continue;
                std::vector<const models::Site*> sites;
                for (const auto& site : visible_sites) {
                    if (site.server_id == server.id && owner(site.account) == account.key &&
                        (!site.organization_slug || site.organization_slug == organization))
                        sites.push_back(&site);
                }
                if (sites.empty()) continue;
                if (!header_added) {
                    const std::string label =
                        organization ? server.organization_name.value_or(*organization) + " (" +
                                           account.name + ")"
                                     : account.name;
                    section.entries.emplace_back(
                        Item{"org:" + organization.value_or("") + ":" + account.key, label, false});
                    header_added = true;
                }
                const std::string suffix = ":" + organization.value_or("") + ":" + account.key;
                Submenu server_menu{"server:" + decimal(server.id) + suffix, server.name, true, {}};
                for (const auto* site : sites) {
                    server_menu.entries.emplace_back(
                        Item{"deploy:" + decimal(server.id) + ":" + decimal(site->id) + suffix,
                             site->name, true, mark_of(activity, server, *site)});
                }
                section.entries.emplace_back(std::move(server_menu));
            }
        }
    }
    return section;
}

std::optional<std::uint64_t> read_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

template <class Record>
std::string name_or_decimal(const std::vector<Record>& records, std::uint64_t id) {
    for (const auto& record : records) {
        if (record.id == id) return record.name;
    }
    return decimal(id);
}

// An open window comes to the front; a closed one is created anew.
void open_window(AppHandle& app, const windows::PageWindow& window) {
    if (app.has_window(window.label)) {
        (void)app.show_window(window.label);
        (void)app.focus_window(window.label);
        return;
    }
    (void)app.create_window(windows::window_spec(window));
}

void choose_deploy(AppHandle& app, std::string_view id) {
    auto target = parse_deploy_id(id);
    if (!target) return;
    const AppPreferences prefs = app.state().get_prefs();
    // Only the menu names an account, and only one that exists; without a name, the first.
    const auto account = app.state().resolve_account(target->account);
    if (target->account && !account) return;
    const std::string account_key = account.value_or(std::string());
    std::string server_name = decimal(target->server_id);
    std::optional<std::string> organization = target->organization;
    bool known = false;
    for (const auto& server : prefs.cached_servers) {
        if (server.id != target->server_id) continue;
        if (target->organization && server.organization_slug != target->organization) continue;
        if (account && account_of(prefs, server.account) != *account) continue;
        server_name = server.name;
        organization = server.organization_slug;
        known = true;
        break;
    }
    // Only the menu names an organization, and only one it has cached.
    if (target->organization && !known) return;
    std::string site_name = decimal(target->site_id);
    for (const auto& site : prefs.cached_sites) {
        if (site.id == target->site_id &&
            (!organization || !site.organization_slug || site.organization_slug == organization) &&
            (!account || account_of(prefs, site.account) == *account)) {
            site_name = site.name;
            break;
        }
    }
    auto request = models::make_deploy_request(target->server_id, std::move(server_name),
                                               target->site_id, std::move(site_name));
    // The page hands these back with the deploy, so that it goes to the right organization
    // with the right account's token (a single account's request is as it always was).
    if (organization) request["organization"] = *organization;
    if (account && prefs.accounts.size() > 1) request["account"] = *account;
    // A site that deploys or whose failure waits to be seen opens on that deployment's log,
    // without asking to deploy again.
    const follow::SiteKey key{organization, target->server_id, target->site_id, account_key};
    for (const auto& activity : current_activity(app)) {
        const auto& site = activity.site;
        if (site.server_id != key.server_id || site.site_id != key.site_id ||
            site.account != key.account ||
            (site.organization && key.organization && site.organization != key.organization))
            continue;
        request["follow"] = true;
        acknowledge_failure(app, site);
        break;
    }
    // Stored before the window opens: a freshly created Deploy Log page takes it on start,
    // while a page that is already open learns of it through the event.
    app.state().set_deploy_log_site(key);
    app.state().put_pending_deploy(request);
    open_deploy_log(app);
    (void)app.emit("deploy-request", std::move(request));
}

}  // namespace

menu::Menu build_menu(bool has_token, const std::vector<models::Server>& servers,
                      const std::vector<models::Site>& visible_sites,
                      const std::vector<follow::SiteActivity>& activity,
                      const std::vector<MenuAccount>& accounts) {
    menu::Menu result;
    auto& top = result.entries;
    top.emplace_back(Item{"header", std::string(config::product_name), false});
    const bool problems =
        std::ranges::any_of(accounts, [](const auto& a) { return a.problem.has_value(); });
    if (accounts.size() > 1 && has_token && (problems || !visible_sites.empty()))
        top.push_back(accounts_section(servers, visible_sites, activity, accounts));
    else
        top.push_back(servers_section(has_token, servers, visible_sites, activity));
    top.emplace_back(Separator{});
    top.emplace_back(Item{"open-deploy-log", "Open Deploy Log...", true});
    top.emplace_back(Item{"open-settings", "Settings...", true});
    top.emplace_back(Item{"check-updates", "Check for Updates...", true});
    top.emplace_back(
        Submenu{"about",
                "About Quaylight",
                true,
                {Item{"about-version", "Version " + std::string(config::version), false},
                 Item{"about-company", std::string(config::company), false}, Separator{},
                 Item{"about-support", "Contact Support...", true}}});
    top.emplace_back(Separator{});
    top.emplace_back(Item{"quit", "Quit Quaylight", true});
    return result;
}

menu::TrayLook tray_look(const std::vector<follow::SiteActivity>& activity,
                         const std::vector<models::Site>& sites) {
    auto name_of = [&sites](const follow::SiteKey& key) {
        for (const auto& site : sites) {
            if (site.id == key.site_id && site.server_id == key.server_id &&
                (!key.organization || !site.organization_slug ||
                 site.organization_slug == key.organization) &&
                (key.account.empty() || !site.account || site.account == key.account))
                return site.name;
        }
        return "site " + decimal(key.site_id);
    };
    // "a", "a and b", "a, b and 2 more"
    auto names = [](const std::vector<std::string>& all) {
        if (all.size() == 1) return all[0];
        if (all.size() == 2) return all[0] + " and " + all[1];
        return all[0] + ", " + all[1] + " and " + decimal(all.size() - 2) + " more";
    };
    std::vector<std::string> deploying;
    std::vector<std::string> failed;
    for (const auto& entry : activity) {
        if (entry.deploying) deploying.push_back(name_of(entry.site));
        if (entry.failed) failed.push_back(name_of(entry.site));
    }
    menu::TrayLook look{!deploying.empty(), !failed.empty(), {}};
    if (!failed.empty()) {
        look.title =
            (failed.size() == 1 ? "Deployment of " : "Deployments of ") + names(failed) + " failed";
    }
    if (!deploying.empty()) {
        look.title += failed.empty() ? "Deploying " : "; deploying ";
        look.title += names(deploying);
    }
    if (look.title.empty()) look.title = std::string(config::product_name);
    return look;
}

std::vector<follow::SiteActivity> current_activity(AppHandle& app) {
    return app.monitors().activity();
}

void acknowledge_failure(AppHandle& app, const follow::SiteKey& site) {
    // The monitors tell their own change, which rebuilds the menu.
    (void)app.monitors().acknowledge(site);
}

std::expected<void, std::string> rebuild_tray_menu(AppHandle& app) {
    // Numbered before the state is read: a rebuild that reads later gets a higher number.
    const std::uint64_t revision = ++last_menu_revision;
    // Separate reads, each under its own lock; nothing is held while the shell works.
    const bool token = app.state().has_token();
    auto [servers, sites] = app.state().visible_sites();
    const auto activity = current_activity(app);
    std::vector<MenuAccount> accounts;
    const auto entries = app.state().accounts();
    accounts.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        accounts.push_back({entries[i].key, display_name(entries[i], i),
                            app.state().account_problem(entries[i].key)});
    }
    menu::Menu built = build_menu(token, servers, sites, activity, accounts);
    built.look = tray_look(activity, app.state().get_prefs().cached_sites);
    built.revision = revision;
    if (!app.has_tray(config::tray_id)) return {};
    return app.set_tray_menu(config::tray_id, std::move(built));
}

std::expected<void, std::string> setup_tray(AppHandle& app) {
    // A deployment that starts or ends changes the icon and the marks; the rebuild runs on
    // the runtime, never on the thread that saw the change (the HTTP engine's, say).
    app.monitors().set_on_change(
        [&app] { app.runtime().spawn([&app] { (void)rebuild_tray_menu(app); }); });
    if (auto rebuilt = rebuild_tray_menu(app); !rebuilt) return rebuilt;
    if (app.has_tray(config::tray_id)) {
        // The handler belongs to the icon, not to one menu, so it survives every rebuild.
        app.on_menu_event(config::tray_id,
                          [&app](const std::string& id) { handle_menu_event(app, id); });
    }
    return {};
}

void handle_menu_event(AppHandle& app, std::string_view id) {
    if (id.starts_with("deploy:")) {
        choose_deploy(app, id);
    } else if (id == "quit") {
        app.exit(0);
    } else if (id == "check-updates") {
        // The check waits on the network and on dialogs; the menu stays usable meanwhile.
        app.runtime().spawn([&app] { check_for_update(app, false); });
    } else if (id == "about-support") {
        app.open_url("mailto:" + std::string(config::support_email));
    } else if (id == "open-settings") {
        open_window(app, windows::settings);
    } else if (id == "open-deploy-log") {
        open_deploy_log(app);
    }
}

void open_deploy_log(AppHandle& app) {
    open_window(app, windows::deploy_log);
}

std::optional<DeployTarget> parse_deploy_id(std::string_view id) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto colon = id.find(':', start);
        pieces.push_back(id.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() < 3 || pieces.size() > 5 || pieces[0] != "deploy") return std::nullopt;
    auto server_id = read_u64(pieces[1]);
    auto site_id = read_u64(pieces[2]);
    if (!server_id || !site_id) return std::nullopt;
    DeployTarget target{*server_id, *site_id, std::nullopt};
    if (pieces.size() == 4) {
        if (pieces[3].empty()) return std::nullopt;
        target.organization = std::string(pieces[3]);
    }
    if (pieces.size() == 5) {
        if (pieces[4].empty()) return std::nullopt;
        if (!pieces[3].empty()) target.organization = std::string(pieces[3]);
        target.account = std::string(pieces[4]);
    }
    return target;
}

}  // namespace quaylight::tray
