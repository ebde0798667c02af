#include "commands/commands.hpp"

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
constexpr ArgSpec deployment_args[] = {{"serverId", ArgType::UnsignedInteger},
                                       {"siteId", ArgType::UnsignedInteger}};
constexpr ArgSpec deployment_log_args[] = {{"serverId", ArgType::UnsignedInteger},
                                           {"siteId", ArgType::UnsignedInteger},
                                           {"deploymentId", ArgType::UnsignedInteger}};
constexpr ArgSpec select_all_args[] = {{"selectAll", ArgType::Boolean}};
constexpr ArgSpec watch_args[] = {{"watchDeployments", ArgType::Boolean}};
constexpr ArgSpec site_ids_args[] = {{"siteIds", ArgType::UnsignedIntegerArray}};

void get_token(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    auto token = app.state().get_token();
    responder.ok(token ? nlohmann::json(*token) : nlohmann::json(nullptr));
}

void set_token(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    auto token = args.at("token").get<std::string>();
    // The secret store first: when it refuses, the cached token stays as it was.
    if (auto stored = app.secret_store().set_token(token); !stored) {
        responder.fail(stored.error());
        return;
    }
    app.state().set_token(std::move(token));
    // The watch reads with the new token from now on.
    update_watch(app);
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

void set_selected_sites(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    auto ids = u64_array_arg(args, "siteIds");
    app.state().update_prefs(
        [&ids](AppPreferences& prefs) { prefs.selected_site_ids = std::move(ids); });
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

// What the last refresh of the servers left out, one text per organization.
void refresh_problems(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    responder.ok(nlohmann::json(app.state().refused_organizations()));
}

void take_pending_deploy(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    auto request = app.state().take_pending_deploy();
    responder.ok(request ? *request : nlohmann::json(nullptr));
}

void fetch_servers(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    fetch_servers_body(app, responder);
}

void fetch_sites(AppHandle& app, const nlohmann::json&, const Responder& responder) {
    fetch_sites_body(app, responder);
}

// The optional "organization" of a deployment command: a text names the site's organization;
// a missing key, null or any other value names none.
std::optional<std::string> organization_arg(const nlohmann::json& args) {
    auto found = args.find("organization");
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

void deploy_start(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deploy_start_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                      organization_arg(args), responder);
}

// The optional "deploymentId" of a poll: the deployment a notification was about.
std::optional<std::uint64_t> deployment_id_arg(const nlohmann::json& args) {
    auto found = args.find("deploymentId");
    if (found == args.end()) return std::nullopt;
    return json_u64(*found);
}

void deploy_poll(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deploy_poll_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                     organization_arg(args), deployment_id_arg(args), responder);
}

// The site's deployments as last read, at once; null before the first read.
void cached_deploy_history(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    const auto server_id = u64_arg(args, "serverId");
    auto organization = organization_arg(args);
    const follow::SiteKey key{organization ? organization : app.state().organization_of(server_id),
                              server_id, u64_arg(args, "siteId")};
    auto kept = app.deploy_history().deployments(key);
    responder.ok(kept ? history_answer(app, *kept) : nlohmann::ordered_json(nullptr));
}

void deploy_history(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deploy_history_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                        organization_arg(args), responder);
}

void deployment_log(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    deployment_log_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                        organization_arg(args), u64_arg(args, "deploymentId"), responder);
}

void reset_deploy_state(AppHandle& app, const nlohmann::json& args, const Responder& responder) {
    reset_deploy_state_body(app, u64_arg(args, "serverId"), u64_arg(args, "siteId"),
                            organization_arg(args), responder);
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
