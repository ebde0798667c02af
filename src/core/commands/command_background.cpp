#include <chrono>
#include <memory>

#include "app_handle.hpp"
#include "commands/command_background.hpp"
#include "commands/deploy_follower.hpp"
#include "commands/deploy_poll.hpp"
#include "forge/api_client.hpp"
#include "forge/mock.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace quaylight::commands {

namespace {

constexpr const char* no_token = "No API token configured";

template <class Record>
nlohmann::ordered_json array_of(const std::vector<Record>& records) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& record : records) array.push_back(models::to_json(record));
    return array;
}

// Stores a fetched list and answers with it. Runs on a runtime worker, never on the HTTP
// engine's thread: saving and rebuilding the menu may wait on the store and the shell.
template <class Record>
void store_list(AppHandle& app, std::vector<Record> records, Responder responder) {
    app.state().update_prefs([&records](AppPreferences& prefs) {
        if constexpr (std::is_same_v<Record, models::Server>) {
            prefs.cached_servers = records;
        } else {
            prefs.cached_sites = records;
        }
    });
    persist_and_refresh(app);
    responder.ok(array_of(records));
}

// The engine's callback hands a successful list over to the runtime; an error is answered
// right away, with nothing cached.
template <class Record>
ApiCallback<std::vector<Record>> list_arrived(AppHandle& app,
                                              std::shared_ptr<const ApiClient> client,
                                              Responder responder) {
    return [&app, client = std::move(client), responder](ApiResult<std::vector<Record>> result) {
        if (!result) {
            responder.fail(result.error().display());
            return;
        }
        app.runtime().spawn([&app, records = std::move(*result), responder]() mutable {
            store_list(app, std::move(records), responder);
        });
    };
}

}  // namespace

void fetch_servers_body(AppHandle& app, Responder responder) {
    AppState& state = app.state();
    if (state.mock()) {
        store_list(app, MockState::servers(), responder);
        return;
    }
    auto token = state.get_token();
    if (!token) {
        responder.fail(no_token);
        return;
    }
    auto client = std::make_shared<const ApiClient>(state.api_url());
    client->fetch_servers(*token, list_arrived<models::Server>(app, client, responder));
}

void fetch_sites_body(AppHandle& app, Responder responder) {
    AppState& state = app.state();
    if (state.mock()) {
        store_list(app, MockState::sites(), responder);
        return;
    }
    // The token is checked before the servers: with neither, the missing token is reported.
    auto token = state.get_token();
    if (!token) {
        responder.fail(no_token);
        return;
    }
    auto client = std::make_shared<const ApiClient>(state.api_url());
    auto servers = state.get_prefs().cached_servers;
    if (servers.empty()) {
        responder.fail("No servers cached. Refresh servers first.");
        return;
    }
    client->fetch_all_sites(*token, std::move(servers),
                            list_arrived<models::Site>(app, client, responder));
}

void deploy_start_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                       Responder responder) {
    AppState& state = app.state();
    if (state.mock()) {
        app.mock_state().start_deploy(server_id, site_id);
        responder.ok_null();
        return;
    }
    auto token = state.get_token();
    if (!token) {
        responder.fail(no_token);
        return;
    }
    auto client = std::make_shared<const ApiClient>(state.api_url());
    client->deploy(
        *token, server_id, site_id,
        [&state, client, server_id, site_id, responder](ApiResult<std::monostate> result) {
            if (!result) {
                responder.fail(result.error().display());
                return;
            }
            // The next poll of the site follows this deployment.
            state.record_started_deployment(
                {server_id, site_id, std::nullopt, std::chrono::system_clock::now()});
            state.followers().forget({server_id, site_id});
            responder.ok_null();
        });
}

void deploy_poll_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                      Responder responder) {
    deploy_poll(app, server_id, site_id, [responder](PollResult result) {
        if (result) {
            responder.ok(models::to_json(*result));
        } else {
            responder.fail(std::move(result.error()));
        }
    });
}

}  // namespace quaylight::commands
