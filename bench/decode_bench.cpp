// Typed reading of a large Forge site list against a plain document parse of the same bytes.
// The typed reader must be at least as fast as building the document it replaces; the last line
// printed is the comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "forge/models.hpp"

namespace {

using nlohmann::ordered_json;

// One site as Forge sends it: the six keys the program keeps among some thirty it ignores.
ordered_json forge_site(std::uint64_t id) {
    // Ids spread over 25 servers numbered 100 to 124, so many sites share one: id 27 gives 100 + 2
    // = 102.
    const std::uint64_t server_id = 100 + id % 25;
    const std::string name = "site-" + std::to_string(id) + ".example.com";
    ordered_json site = ordered_json::object();
    site["id"] = id;
    site["server_id"] = server_id;
    site["name"] = name;
    site["aliases"] =
        ordered_json::array({"www." + name, "alt-" + std::to_string(id) + ".example.org"});
    site["directory"] = "/public";
    site["wildcards"] = false;
    site["status"] = "installed";
    // Every seventh site has a null here and the rest a string, so the input holds both kinds of
    // value under one key. Both arms are wrapped in ordered_json because a null pointer and a
    // string have no common type for the conditional. Id 14 gives null, id 41 gives "org/app-1".
    site["repository"] =
        id % 7 == 0 ? ordered_json(nullptr) : ordered_json("org/app-" + std::to_string(id % 40));
    site["repository_provider"] = "github";
    site["repository_branch"] = id % 3 == 0 ? "develop" : "main";
    site["repository_status"] = "installed";
    site["quick_deploy"] = id % 2 == 0;
    site["deployment_status"] = id % 5 == 0 ? ordered_json("deploying") : ordered_json(nullptr);
    site["project_type"] = "php";
    site["php_version"] = "php83";
    site["app"] = nullptr;
    site["app_status"] = nullptr;
    site["slack_channel"] = nullptr;
    site["telegram_chat_id"] = nullptr;
    site["telegram_chat_title"] = nullptr;
    site["telegram_secret"] = nullptr;
    site["teams_webhook_url"] = nullptr;
    site["discord_webhook_url"] = nullptr;
    site["username"] = "forge";
    site["balancing_status"] = nullptr;
    // The remainder is a single digit, so the day stays between 10 and 19 and the date is valid
    // for any id: id 27 gives 2024-03-17.
    site["created_at"] = "2024-03-1" + std::to_string(id % 10) + " 09:41:27";
    // The token is one letter repeated 40 times, chosen by the id: 27 % 26 is 1, so site 27 gets
    // forty times 'b'. The same id yields the same text in every run.
    site["deployment_url"] = "https://forge.example.com/servers/" + std::to_string(server_id) +
                             "/sites/" + std::to_string(id) + "/deploy/http?token=" +
                             std::string(40, static_cast<char>('a' + id % 26));
    site["is_secured"] = true;
    site["http2"] = true;
    site["tags"] = ordered_json::array(
        {ordered_json{{"id", id % 9}, {"name", "team-" + std::to_string(id % 9)}}});
    site["web_directory"] = "/home/forge/" + name + "/public";
    site["aliases_count"] = 2;
    site["isolation"] = ordered_json{{"enabled", false}, {"user", nullptr}};
    site["ssl"] = ordered_json{
        {"certificate_id", 5000 + id}, {"expires_at", "2025-06-01T00:00:00Z"}, {"ratio", 0.75}};
    return site;
}

// Builds the input on the first call and hands out the same string afterwards, so both benchmarks
// read identical bytes. The first call comes from main, before the benchmarks run, which keeps the
// costly building out of their timings.
const std::string& sites_text() {
    static const std::string text = [] {
        ordered_json sites = ordered_json::array();
        for (std::uint64_t id = 1; id <= 10000; ++id) {
            sites.push_back(forge_site(id));
        }
        ordered_json envelope = ordered_json::object();
        // Moved rather than copied, since the array holds 10000 site objects; sites is not used
        // again.
        envelope["sites"] = std::move(sites);
        envelope["links"] = ordered_json{{"next", nullptr}, {"prev", nullptr}};
        envelope["meta"] = ordered_json{{"total", 10000}, {"per_page", 10000}};
        return envelope.dump();
    }();
    return text;
}

void BM_ReadSitesTyped(benchmark::State& state) {
    const std::string& text = sites_text();
    for (auto _ : state) {
        // The result lives for one iteration, so freeing it is timed along with reading. The
        // document benchmark does the same with its value, which keeps the two comparable.
        auto result = quaylight::models::read<quaylight::models::SitesResponse>(text);
        // The count check stops a read that loses sites from passing as a fast one. The failure
        // test must come first, because result may only be dereferenced when the read succeeded.
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!result || result->sites.size() != 10000) {
            state.SkipWithError("typed read failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    // The library turns this total into the "bytes_per_second" counter that RecordingReporter
    // looks up; without it main has nothing to compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Main finds this run by the exact name BM_ReadSitesTyped. Registering it with arguments would add
// a suffix to the name and the lookup would miss it.
BENCHMARK(BM_ReadSitesTyped)->Unit(benchmark::kMillisecond);

void BM_ParseSitesDom(benchmark::State& state) {
    const std::string& text = sites_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(std::string_view(text));
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSitesDom)->Unit(benchmark::kMillisecond);

// Keeps the throughput of each benchmark so the comparison can be printed after the table.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    // Colour only on a terminal, so logs of the run stay plain text.
    RecordingReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    // Called by the library as runs finish. Failed runs are left out, so a skipped benchmark has
    // no entry and main reports it as not measured. A later run of the same name replaces the
    // earlier figure. The call to the base class still prints the table, errors included.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) {
                bytes_per_second[run.benchmark_name()] = rate->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> bytes_per_second;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::printf("input: %zu bytes, 10000 sites\n", sites_text().size());
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.bytes_per_second.find("BM_ReadSitesTyped");
    const auto dom = reporter.bytes_per_second.find("BM_ParseSitesDom");
    // Both lookups are checked before dom is dereferenced, and a rate of zero is refused because
    // it becomes the divisor below. A command-line filter that selects just one of the benchmarks
    // ends here too.
    if (ours == reporter.bytes_per_second.end() || dom == reporter.bytes_per_second.end() ||
        dom->second <= 0) {
        std::printf("decode: not measured (both benchmarks must run)\n");
        return 1;
    }
    // Megabytes of 10^6 bytes. The unit cancels in the ratio, where above 1 means the typed read
    // is faster: 300 against 200 MB/s prints 1.50.
    const double ours_mb = ours->second / 1e6;
    const double dom_mb = dom->second / 1e6;
    std::printf("decode: %.1f MB/s, dom %.1f MB/s, ratio %.2f\n", ours_mb, dom_mb,
                ours_mb / dom_mb);
    return 0;
}
