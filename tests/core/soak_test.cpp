// A bounded concurrency soak of the page commands over real loopback HTTP: several callers issue
// overlapping refreshes, polls and selection changes. Every call is answered exactly once, the
// selection survives the refreshes, and the cached lists end as the refresh whose cache update
// came last left them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "fake_app.hpp"
#include "fake_server.hpp"
#include "forge/request_budget.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace quaylight {
namespace {

using namespace std::chrono_literals;
using models::Server;
using models::Site;
using nlohmann::json;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A logical clock shared by the server's answers and the commands' replies, so "answered after
// that reply arrived" can be decided without timing.
std::atomic<std::uint64_t> ticks{0};
std::uint64_t tick() {
    return ++ticks;
}

// The Forge side: every list answer carries a sequence number in its names and records the
// tick at which it was produced. Answers come after a small random delay.
class SequencedForge {
  public:
    SequencedForge() {
        server.set_handler(
            [this](const test::RecordedRequest& request) { return answer(request); });
    }

    std::uint64_t answered_at(std::uint64_t seq) const {
        std::lock_guard lock(mutex_);
        return answer_tick_.at(seq);
    }

    test::FakeServer server;

  private:
    test::Reply answer(const test::RecordedRequest& request) {
        thread_local std::minstd_rand random(
            static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        const auto& path = request.path;
        if (path.ends_with("/deployment/log")) return test::Reply::text("building");
        if (path.ends_with("/deployment-history")) {
            return test::Reply::json(
                R"({"deployments":[{"id":9,"server_id":1,"site_id":11,"status":"deploying"}]})");
        }
        const std::uint64_t seq = next_seq_++;
        std::string body;
        if (path == "/api/v1/servers") {
            body =
                json{{"servers",
                      json::array(
                          {json(models::to_json(Server{1, "srv-" + std::to_string(seq), {}, true})),
                           json(models::to_json(Server{2, "srv-b", {}, true}))})}}
                    .dump();
        } else if (path == "/api/v1/servers/1/sites" || path == "/api/v1/servers/2/sites") {
            const std::uint64_t owner = path == "/api/v1/servers/1/sites" ? 1 : 2;
            body = json{{"sites",
                         json::array({json(models::to_json(Site{
                             10 + owner, owner, "site-" + std::to_string(seq), {}, {}, {}}))})}}
                       .dump();
        } else {
            return test::Reply::status_only(404);
        }
        {
            std::lock_guard lock(mutex_);
            answer_tick_[seq] = tick();
        }
        return test::Reply::json(std::move(body));
    }

    std::atomic<std::uint64_t> next_seq_{1};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::uint64_t> answer_tick_;
};

struct Answer {
    std::string command;
    std::vector<commands::Reply> replies;
    std::uint64_t reply_tick = 0;  // tick taken when the (first) reply arrived
};

// Every call's replies, by call id, safe to reach from any thread at any time.
struct Ledger {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, Answer> calls;
    std::size_t replies = 0;

    commands::ReplyCallback slot(int id, std::string command) {
        {
            std::lock_guard lock(mutex);
            calls[id].command = std::move(command);
        }
        return [this, id](commands::Reply reply) {
            const auto at = tick();
            std::lock_guard lock(mutex);
            auto& answer = calls[id];
            if (answer.replies.empty()) answer.reply_tick = at;
            answer.replies.push_back(std::move(reply));
            ++replies;
            changed.notify_all();
        };
    }
};

// The sequence number in a reply's names: the first server's, or the last site's (the second
// server's sites are asked for last, so that request is the refresh's last answer).
std::uint64_t seq_of(const std::string& command, const json& list) {
    const auto& record = command == "fetch_servers" ? list.front() : list.back();
    const auto name = record.at("name").get<std::string>();
    return std::stoull(name.substr(name.find('-') + 1));
}

template <class Record>
json list_json(const std::vector<Record>& records) {
    json list = json::array();
    for (const auto& record : records) list.push_back(json(models::to_json(record)));
    return list;
}

TEST(Soak, OverlappingCommandsAnswerOnceAndTheLastUpdateWins) {
    SequencedForge forge;
    test::FakeAppOptions options;
    options.api_url = forge.server.base_url() + "/api/v1";
    options.token = "tok";
    // Hundreds of requests in seconds: the soak is about concurrency, not Forge's minute.
    RequestBudget::of(ForgeAccount::at(options.api_url).with_id("a1").key(), "tok",
                      BudgetLimits{.per_window = 1'000'000});
    // The ledger outlives the app: a reply never lands in a destroyed record.
    Ledger ledger;
    test::FakeApp app(options);
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.cached_servers = {Server{1, "srv-0", {}, true}, Server{2, "srv-b", {}, true}};
    });

    constexpr int callers = 4;
    constexpr int rounds = 100;
    std::atomic<int> next_id{0};
    std::mutex selection_mutex;
    bool last_select_all = false;
    std::vector<std::uint64_t> last_selection;
    std::atomic<std::uint64_t> next_request{1};
    std::mutex taken_mutex;
    std::vector<std::uint64_t> taken;

    auto caller = [&](int index) {
        std::minstd_rand random(static_cast<unsigned>(index) * 7919u + 1u);
        auto send = [&](const std::string& name, const json& args) {
            const int id = next_id++;
            commands::dispatch(app, name, args, ledger.slot(id, name));
        };
        for (int round = 0; round < rounds; ++round) {
            switch (random() % 8) {
                case 0:
                case 1:
                    send("fetch_servers", json::object());
                    break;
                case 2:
                case 3:
                    send("fetch_sites", json::object());
                    break;
                case 4:
                    send("deploy_poll", json{{"serverId", 1}, {"siteId", 11}});
                    break;
                case 5: {
                    // The selection is changed by one caller at a time, as the one main thread
                    // of the shell would, so the last value sent is known.
                    std::lock_guard lock(selection_mutex);
                    if (random() % 2) {
                        last_select_all = random() % 2;
                        send("set_select_all", json{{"selectAll", last_select_all}});
                    } else {
                        last_selection = {random() % 20, random() % 20};
                        send("set_selected_sites", json{{"siteIds", last_selection}});
                    }
                    break;
                }
                case 6:
                    send("get_preferences", json::object());
                    break;
                case 7: {
                    // What a tray choice leaves behind, then a page taking it.
                    const auto request = next_request++;
                    app.state().put_pending_deploy(
                        models::make_deploy_request(1, "a", request, "s"));
                    const int id = next_id++;
                    commands::dispatch(
                        app, "take_pending_deploy", json::object(),
                        [&, slot = ledger.slot(id, "take_pending_deploy")](commands::Reply reply) {
                            if (reply.ok && reply.json != "null") {
                                std::lock_guard lock(taken_mutex);
                                taken.push_back(
                                    json::parse(reply.json).at("siteId").get<std::uint64_t>());
                            }
                            slot(std::move(reply));
                        });
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    };
    std::vector<std::thread> threads;
    for (int index = 0; index < callers; ++index) threads.emplace_back(caller, index);
    for (auto& thread : threads) thread.join();

    const auto total = static_cast<std::size_t>(next_id.load());
    {
        std::unique_lock lock(ledger.mutex);
        ASSERT_TRUE(ledger.changed.wait_for(lock, 120s, [&] { return ledger.replies >= total; }))
            << ledger.replies << " of " << total;
    }
    // Room for a stray second reply before counting.
    std::this_thread::sleep_for(300ms);

    // Copies, so no check below holds the ledger's lock while taking another.
    const auto [calls, replied] = [&] {
        std::lock_guard lock(ledger.mutex);
        return std::pair{ledger.calls, ledger.replies};
    }();
    EXPECT_EQ(replied, total);
    std::map<std::string, int> per_command;
    // Completed refreshes of each list: sequence -> (reply tick, the list as replied).
    std::map<std::string, std::map<std::uint64_t, std::pair<std::uint64_t, json>>> refreshes;
    for (const auto& [id, answer] : calls) {
        ASSERT_EQ(answer.replies.size(), 1u) << "call " << id << " (" << answer.command << ")";
        const auto& reply = answer.replies.front();
        ASSERT_TRUE(reply.ok) << answer.command << ": " << reply.error;
        ++per_command[answer.command];
        if (answer.command == "fetch_servers" || answer.command == "fetch_sites") {
            const auto list = json::parse(reply.json);
            refreshes[answer.command][seq_of(answer.command, list)] = {answer.reply_tick, list};
        } else if (answer.command == "deploy_poll") {
            // Nothing was deployed from here: answered from the monitor, which knows nothing.
            EXPECT_EQ(json::parse(reply.json), json::parse(R"({"log":"","status":"unknown",
                "deployment":null,"retry_after":null})"));
        }
    }
    for (const char* name :
         {"fetch_servers", "fetch_sites", "deploy_poll", "take_pending_deploy"}) {
        EXPECT_GT(per_command[name], 0) << name << " was never exercised";
    }

    // The cached list is a whole list from one completed refresh, and from one whose cache update
    // may have been the last: no other refresh was answered by the server only after its reply
    // (an answer produced after that reply necessarily updated the cache later).
    const auto prefs = app.state().get_prefs();
    const std::pair<std::string, json> finals[] = {
        {"fetch_servers", list_json(prefs.cached_servers)},
        {"fetch_sites", list_json(prefs.cached_sites)},
    };
    for (const auto& [command, cached] : finals) {
        const auto& done = refreshes[command];
        ASSERT_FALSE(cached.empty()) << command;
        const auto final_seq = seq_of(command, cached);
        const auto found = done.find(final_seq);
        ASSERT_NE(found, done.end())
            << command << ": the cache holds a list no completed refresh replied with";
        EXPECT_EQ(found->second.second, cached) << command << ": the cache mixes refreshes";
        for (const auto& [seq, completed] : done) {
            EXPECT_LT(forge.answered_at(seq), found->second.first)
                << command << ": refresh " << seq << " was answered after refresh " << final_seq
                << " had replied, yet " << final_seq << " is what the cache holds";
        }
    }

    // The selection is the last one sent: no refresh wrote back an older copy of it.
    {
        std::lock_guard selection(selection_mutex);
        EXPECT_EQ(prefs.select_all, last_select_all);
        EXPECT_EQ(prefs.accounts.at(0).selected_site_ids, last_selection);
    }

    // A pending deploy request is handed out at most once.
    std::set<std::uint64_t> unique(taken.begin(), taken.end());
    EXPECT_EQ(unique.size(), taken.size());

    // Once everything has settled, the saved file and the menu show the final state.
    app.stores().flush_all();
    const auto file =
        json::parse(read_file(app.data_dir() / "com.quaylight.app" / "preferences.json"));
    EXPECT_EQ(file.at("preferences"), to_json(prefs))
        << "the saved preferences lag behind the state";
    const auto visible = app.state().visible_sites();
    EXPECT_EQ(app.menus().back(), tray::build_menu(true, visible.first, visible.second))
        << "the menu lags behind the state";
}

// Background refreshes save the preferences while the main thread changes the selection and
// saves them too; once both have answered, the store must hold the state as it now is, not an
// older copy that one of the savers took before the other's change.
TEST(Soak, SavedPreferencesKeepUpWithOverlappingChanges) {
    test::FakeServer forge;
    forge.route("GET", "/api/v1/servers",
                test::Reply::json(
                    R"({"servers":[{"id":1,"name":"a","ip_address":null,"is_ready":true}]})"));
    test::FakeAppOptions options;
    options.api_url = forge.base_url() + "/api/v1";
    options.token = "tok";
    // Hundreds of requests in seconds: the soak is about concurrency, not Forge's minute.
    RequestBudget::of(ForgeAccount::at(options.api_url).with_id("a1").key(), "tok",
                      BudgetLimits{.per_window = 1'000'000});
    Ledger ledger;
    test::FakeApp app(options);
    auto store = app.open_store("preferences.json");
    ASSERT_NE(store, nullptr);

    constexpr int rounds = 400;
    constexpr int refreshes = 3;
    constexpr int changes = 20;
    int id = 0;
    int behind = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < refreshes; ++k) {
            commands::dispatch(app, "fetch_servers", json::object(), ledger.slot(id++, "f"));
        }
        for (int k = 0; k < changes; ++k) {
            commands::dispatch(app, "set_selected_sites",
                               json{{"siteIds", json::array({round, k})}}, ledger.slot(id++, "s"));
        }
        std::unique_lock lock(ledger.mutex);
        ASSERT_TRUE(ledger.changed.wait_for(
            lock, 30s, [&] { return ledger.replies >= static_cast<std::size_t>(id); }));
        lock.unlock();
        if (store->get("preferences") != to_json(app.state().get_prefs())) ++behind;
    }
    EXPECT_EQ(behind, 0) << "rounds in which the store was left holding an older record";
    EXPECT_EQ(app.state().get_prefs().accounts.at(0).selected_site_ids,
              (std::vector<std::uint64_t>{rounds - 1, changes - 1}));
}

}  // namespace
}  // namespace quaylight
