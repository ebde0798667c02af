#include "commands/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>

#include "app_handle.hpp"
#include "base/json_u64.hpp"
#include "base/runtime.hpp"
#include "commands/command_args.hpp"
#include "commands/command_background.hpp"
#include "deploy_history.hpp"
#include "follow/monitor_set.hpp"
#include "keychain.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "watch_setup.hpp"

namespace quaylight::commands {

namespace {

using Body = void (*)(AppHandle& app, const nlohmann::json& args, const Responder& responder);

struct Command {
    std::string_view name;
    bool background;
    std::span<const ArgSpec> args;
    Body body;
};

constexpr ArgSpec token_args[] = {{"token", ArgType::String}};
constexpr ArgSpec account_args[] = {{"account", ArgType::String}};
constexpr ArgSpec account_token_args[] = {{"account", ArgType::String}, {"token", ArgType::String}};
constexpr ArgSpec account_name_args[] = {{"account", ArgType::String}, {"name", ArgType::String}};
constexpr ArgSpec deployment_args[] = {{"serverId", ArgType::UnsignedInteger},
                                       {"siteId", ArgType::UnsignedInteger}};
constexpr ArgSpec deployment_log_args[] = {{"serverId", ArgType::UnsignedInteger},
                                           {"siteId", ArgType::UnsignedInteger},
                                           {"deploymentId", ArgType::UnsignedInteger}};
constexpr ArgSpec select_all_args[] = {{"selectAll", ArgType::Boolean}};
constexpr ArgSpec watch_args[] = {{"watchDeployments", ArgType::Boolean}};
constexpr ArgSpec site_ids_args[] = {{"siteIds", ArgType::UnsignedIntegerArray}};

// An optional text argument: a text names it; a missing key, null or any other value, none.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void get_token(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    auto token = app.state().get_token();
    responder.ok(token ? nlohmann::json(*token) : nlohmann::json(nullptr));
}

// After a change of the accounts: save, rebuild the menu, bring the watches in line.
void accounts_changed(AppHandle& app) {
    persist_and_refresh(app);
}

// The first account's token (with none yet, the first account is made for it).
void set_token(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    auto token = args.at("token").get<std::string>();
    const auto accounts = app.state().accounts();
    const std::string item = accounts.empty() ? std::string() : accounts.front().token_item();
    // The secret store first: when it refuses, the cached token stays as it was.
    if (auto stored = app.secret_store().set_token(item, token); !stored) {
        responder.fail(stored.error());
        return;
    }
    app.state().set_token(std::move(token));
    if (!accounts.empty()) app.state().set_account_problem(accounts.front().key, std::nullopt);
    // The watch reads with the new token from now on.
    if (accounts.empty())
        accounts_changed(app);
    else
        update_watch(app);
    responder.ok_null();
}

// The accounts as Settings lists them, {"store": the secret store's name, "accounts": [...]}:
// key, name, the organizations it sees, whether a token is held, the refusal of its last
// refresh, and the sites of it that are deploying (named in the confirmation of its removal).
void get_accounts(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    const auto prefs = app.state().get_prefs();
    const auto activity = app.monitors().activity();
    auto list = nlohmann::json::array();
    for (std::size_t i = 0; i < prefs.accounts.size(); ++i) {
        const auto& account = prefs.accounts[i];
        std::vector<std::string> organizations;
        for (const auto& server : prefs.cached_servers) {
            if (account_of(prefs, server.account) != account.key) continue;
            const auto name =
                server.organization_name ? server.organization_name : server.organization_slug;
            if (name && std::ranges::find(organizations, *name) == organizations.end())
                organizations.push_back(*name);
        }
        auto deploying = nlohmann::json::array();
        for (const auto& entry : activity) {
            if (!entry.deploying || entry.site.account != account.key) continue;
            std::string name = "site " + std::to_string(entry.site.site_id);
            for (const auto& site : prefs.cached_sites) {
                if (site.id == entry.site.site_id && site.server_id == entry.site.server_id &&
                    account_of(prefs, site.account) == account.key) {
                    name = site.name;
                    break;
                }
            }
            deploying.push_back(name);
        }
        auto problem = app.state().account_problem(account.key);
        list.push_back({{"key", account.key},
                        {"name", display_name(account, i)},
                        {"organizations", std::move(organizations)},
                        {"hasToken", app.state().token_of(account.key).has_value()},
                        {"problem", problem ? nlohmann::json(*problem) : nlohmann::json(nullptr)},
                        {"deploying", std::move(deploying)}});
    }
    responder.ok(nlohmann::json{{"store", app.secret_store().place_name()}, {"accounts", list}});
}

// A further account for the token: refused when an account holds it already; its token goes
// to the secret store first, and nothing is added when the store refuses it.
void add_account(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    auto token = args.at("token").get<std::string>();
    auto next = app.state().next_account(token);
    if (!next) {
        responder.fail(next.error());
        return;
    }
    if (auto stored = app.secret_store().set_token(next->token_item(), token); !stored) {
        responder.fail(stored.error());
        return;
    }
    app.state().add_account(*next, std::move(token));
    accounts_changed(app);
    responder.ok(nlohmann::json{{"key", next->key}});
}

void rename_account(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    auto name = args.at("name").get<std::string>();
    // Spaces around the name are the field's, not the user's.
    const auto first = name.find_first_not_of(" \t\n\r");
    name = first == std::string::npos
               ? std::string()
               : name.substr(first, name.find_last_not_of(" \t\n\r") - first + 1);
    if (name.empty()) {
        responder.fail("Enter a name for the account.");
        return;
    }
    if (!app.state().rename_account(args.at("account").get<std::string>(), std::move(name))) {
        responder.fail(no_account_text);
        return;
    }
    accounts_changed(app);
    responder.ok_null();
}

// A new token for an existing account (one rotated or revoked at Forge): stored in the
// account's item, used from now on; what the account follows moves to it.
void replace_token(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    const auto key = args.at("account").get<std::string>();
    auto token = args.at("token").get<std::string>();
    const auto account = app.state().find_account(key);
    if (!account) {
        responder.fail(no_account_text);
        return;
    }
    if (auto duplicate = app.state().duplicate_text(token, key)) {
        responder.fail(std::move(*duplicate));
        return;
    }
    if (auto stored = app.secret_store().set_token(account->token_item(), token); !stored) {
        responder.fail(stored.error());
        return;
    }
    app.state().set_token_of(key, std::move(token));
    app.state().set_account_problem(key, std::nullopt);
    accounts_changed(app);
    responder.ok_null();
}

// The account goes with everything of it: its token item, its cached lists and selection, its
// watch, and the deployments it follows (the page asked the user first).
void remove_account(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    const auto key = args.at("account").get<std::string>();
    const auto account = app.state().find_account(key);
    if (!account) {
        responder.fail(no_account_text);
        return;
    }
    if (auto deleted = app.secret_store().delete_token(account->token_item()); !deleted) {
        responder.fail(deleted.error());
        return;
    }
    app.monitors().drop_account(key);
    app.state().remove_account(key);
    accounts_changed(app);
    responder.ok_null();
}

void get_preferences(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    responder.ok(to_json(app.state().get_prefs()));
}

void set_select_all(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    const bool select_all = args.at("selectAll").get<bool>();
    app.state().update_prefs(
        [select_all](AppPreferences& prefs) { prefs.select_all = select_all; });
    persist_and_refresh(app);
    responder.ok_null();
}

void set_watch_deployments(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    const bool watch = args.at("watchDeployments").get<bool>();
    app.state().update_prefs([watch](AppPreferences& prefs) { prefs.watch_deployments = watch; });
    persist_and_refresh(app);
    responder.ok_null();
}

// The selection of the account named (none: the first).
void set_selected_sites(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    auto ids = u64_array_arg(args, "siteIds");
    const auto key = app.state().resolve_account(text_arg(args, "account"));
    if (!key) {
        responder.fail(no_account_text);
        return;
    }
    app.state().update_prefs([&ids, &key](AppPreferences& prefs) {
        for (auto& account : prefs.accounts) {
            if (account.key == *key) {
                account.selected_site_ids = std::move(ids);
                return;
            }
        }
    });
    persist_and_refresh(app);
    responder.ok_null();
}

void rebuild_menu(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    if (auto rebuilt = tray::rebuild_tray_menu(app); !rebuilt) {
        responder.fail(rebuilt.error());
        return;
    }
    responder.ok_null();
}

// What the last refresh of the servers left out, one text per organization: of the account
// named, else of every account.
void refresh_problems(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    const auto account = text_arg(args, "account");
    responder.ok(nlohmann::json(account ? app.state().refused_organizations(*account)
                                        : app.state().refused_organizations()));
}

void take_pending_deploy(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    auto request = app.state().take_pending_deploy();
    responder.ok(request ? *request : nlohmann::json(nullptr));
}

void fetch_servers(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    fetch_servers_body(app, text_arg(args, "account"), responder);
}

void fetch_sites(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    fetch_sites_body(app, text_arg(args, "account"), responder);
}

// The optional "organization" and "account" of a deployment command name the site's
// organization and account; a missing one names none.
void deploy_start(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deploy_start_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                      text_arg(args, "organization"), text_arg(args, "account"), responder);
}

// The optional "deploymentId" of a poll: the deployment a notification was about.
std::optional<std::uint64_t> deployment_id_arg(const nlohmann::json& args) {
    auto found = args.find("deploymentId");
    if (found == args.end()) return std::nullopt;
    return json_u64(*found);
}

void deploy_poll(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deploy_poll_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                     text_arg(args, "organization"), text_arg(args, "account"),
                     deployment_id_arg(args), responder);
}

// The site's deployments as last read, at once; null before the first read.
void cached_deploy_history(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    const auto server_id = u64_arg(args, "serverId");
    auto organization = text_arg(args, "organization");
    const auto account = app.state().resolve_account(text_arg(args, "account"));
    if (!account) {
        responder.ok(nlohmann::ordered_json(nullptr));
        return;
    }
    const follow::SiteKey key{
        organization ? organization : app.state().organization_of(*account, server_id), server_id,
        u64_arg(args, "siteId"), *account};
    auto kept = app.deploy_history().deployments(key);
    responder.ok(kept ? history_answer(app, *kept) : nlohmann::ordered_json(nullptr));
}

void deploy_history(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deploy_history_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                        text_arg(args, "organization"), text_arg(args, "account"), responder);
}

void deployment_log(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deployment_log_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                        text_arg(args, "organization"), text_arg(args, "account"),
                        u64_arg(args, "deploymentId"), responder);
}

void reset_deploy_state(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    reset_deploy_state_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                            text_arg(args, "organization"), text_arg(args, "account"), responder);
}

// Why the watch of deployments started elsewhere cannot see everything, one text each.
void watch_problems(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    responder.ok(nlohmann::json(app.monitors().watch_problems()));
}

constexpr Command command_table[] = {
    {"get_token", false, {}, get_token},
    {"set_token", false, token_args, set_token},
    {"fetch_servers", true, {}, fetch_servers},
    {"fetch_sites", true, {}, fetch_sites},
    {"deploy_start", true, deployment_args, deploy_start},
    {"deploy_poll", true, deployment_args, deploy_poll},
    {"get_preferences", false, {}, get_preferences},
    {"set_select_all", false, select_all_args, set_select_all},
    {"set_selected_sites", false, site_ids_args, set_selected_sites},
    {"set_watch_deployments", false, watch_args, set_watch_deployments},
    {"rebuild_menu", false, {}, rebuild_menu},
    {"take_pending_deploy", false, {}, take_pending_deploy},
    {"refresh_problems", false, {}, refresh_problems},
    {"watch_problems", false, {}, watch_problems},
    {"get_accounts", false, {}, get_accounts},
    {"add_account", false, token_args, add_account},
    {"rename_account", false, account_name_args, rename_account},
    {"replace_token", false, account_token_args, replace_token},
    {"remove_account", false, account_args, remove_account},
    {"cached_deploy_history", false, deployment_args, cached_deploy_history},
    {"deploy_history", true, deployment_args, deploy_history},
    {"deployment_log", true, deployment_log_args, deployment_log},
    {"reset_deploy_state", true, deployment_args, reset_deploy_state},
};

const Command* find_command(std::string_view name) {
    for (const auto& command : command_table) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// A body that throws still answers, and nothing escapes into the shell or the runtime.
void run_body(const Command& command, AppHandle& app, const nlohmann::json& args,
              const Responder& responder) {
    try {
        command.body(app, args, responder);
    } catch (const std::exception& error) {
        responder.fail("Internal error in command " + std::string(command.name) + ": " +
                       error.what());
    } catch (...) {
        responder.fail("Internal error in command " + std::string(command.name));
    }
}

}  // namespace

void dispatch(AppHandle& app, std::string_view name, const nlohmann::json& args,
              ReplyCallback reply) {
    Responder responder(std::move(reply));
    const Command* command = find_command(name);
    if (!command) {
        responder.fail("unknown command: " + std::string(name));
        return;
    }
    if (auto rejected = check_args(command->name, args, command->args)) {
        responder.fail(std::move(*rejected));
        return;
    }
    if (!command->background) {
        run_body(*command, app, args, responder);
        return;
    }
    app.runtime().spawn(
        [command, &app, args, responder] { run_body(*command, app, args, responder); });
}

}  // namespace quaylight::commands
