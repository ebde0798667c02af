// One deployment poll over TLS: the log and the history of one site, fetched concurrently
// through a freshly built ApiClient on the shared engine, as every poll of the Deploy Log page
// does (on a legacy base a deployment's output is the site's latest log). The last line reports how
// many TCP connections 30 polls cost; the warm connections of the engine should serve them all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_server.hpp"
#include "forge/api_client.hpp"

namespace {

using quaylight::ApiClient;
using quaylight::ApiResult;
using quaylight::test::FakeServer;
using quaylight::test::Reply;

constexpr int polls = 30;

void serve_site(FakeServer& server) {
    std::string log;
    for (int i = 0; i < 200; ++i)
        log += "\x1B[32m[" + std::to_string(i) + "]\x1B[0m Running step\n";
    server.route("GET", "/api/v1/servers/7/sites/42/deployment/log", Reply::text(log));
    server.route(
        "GET", "/api/v1/servers/7/sites/42/deployment-history",
        Reply::json(
            R"({"deployments":[{"id":9,"server_id":7,"site_id":42,"status":"deploying",)"
            R"("started_at":"2024-05-01 10:00:00","ended_at":null,"commit_hash":"abc",)"
            R"("commit_author":"Ann","commit_message":"Fix","displayable_type":"Push"}]})"));
}

// One poll; false when either request failed.
bool poll_once(quaylight::http::Engine& engine, const std::string& base_url) {
    ApiClient client(quaylight::ForgeAccount::at(base_url), engine);
    std::latch done(2);
    bool ok_log = false;
    bool ok_history = false;
    client.deployment_output("token", {{}, 7, 42}, 9, [&](ApiResult<std::string> r) {
        ok_log = r.has_value();
        done.count_down();
    });
    client.deployment_history("token", {{}, 7, 42}, [&](auto r) {
        ok_history = r.has_value();
        done.count_down();
    });
    done.wait();
    return ok_log && ok_history;
}

void BM_PollOverWarmTls(benchmark::State& state) {
    FakeServer server(FakeServer::Tls::On);
    serve_site(server);
    quaylight::http::Engine engine({.ca_file = server.ca_file()});
    const std::string base_url = server.base_url() + "/api/v1";
    if (!poll_once(engine, base_url)) state.SkipWithError("poll failed");
    for (auto _ : state) {
        if (!poll_once(engine, base_url)) {
            state.SkipWithError("poll failed");
            break;
        }
    }
    state.counters["connections"] = static_cast<double>(server.connection_count());
}
BENCHMARK(BM_PollOverWarmTls)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    FakeServer server(FakeServer::Tls::On);
    serve_site(server);
    quaylight::http::Engine engine({.ca_file = server.ca_file()});
    const std::string base_url = server.base_url() + "/api/v1";
    std::vector<double> millis;
    bool all_ok = true;
    for (int i = 0; i < polls; ++i) {
        auto start = std::chrono::steady_clock::now();
        all_ok = poll_once(engine, base_url) && all_ok;
        millis.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::ranges::sort(millis);
    const double median = (millis[polls / 2 - 1] + millis[polls / 2]) / 2;
    const std::size_t connections = server.connection_count();
    if (!all_ok) std::printf("some polls failed\n");
    std::printf("poll-connections: %zu connections for %d polls, %.2f ms median per poll\n",
                connections, polls, median);
    return all_ok && connections <= 2 ? 0 : 1;
}
