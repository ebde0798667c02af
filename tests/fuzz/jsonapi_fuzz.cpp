// The readers of the current API's documents. The first byte picks the reader; every read
// either succeeds or fails with one line, and records that read write and read back equal.
#include <cstdint>
#include <string_view>

#include "forge/jsonapi.hpp"
#include "fuzz_check.hpp"

using namespace quaylight;
using namespace quaylight::forge::jsonapi;

namespace {

template <class T>
void check(const Read<T>& result) {
    if (!result)
        FUZZ_CHECK(!result.error().empty() && result.error().find('\n') == std::string::npos);
}

template <class Record>
void round_trips(const Read<Page<Record>>& page) {
    check(page);
    if (!page) return;
    for (const auto& record : page->items) {
        auto again = models::read<Record>(models::to_json(record).dump());
        FUZZ_CHECK(again.has_value() && *again == record);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
        case 0:
            check(read_organizations(text));
            break;
        case 1:
            round_trips(read_servers(text, Organization{"acme", "Acme"}));
            break;
        case 2:
            round_trips(read_sites(text, 7));
            break;
        case 3: {
            round_trips(read_sites(text, std::nullopt));
            // The same list asked with include=latestDeployment.
            const auto page = read_sites_latest(text, std::nullopt);
            check(page);
            if (page) {
                for (const auto& entry : page->items)
                    FUZZ_CHECK(!entry.latest || entry.latest->site_id == entry.site.id);
            }
            break;
        }
        case 4:
            round_trips(read_deployments(text, 7, 11));
            round_trips(read_server_deployments(text, 7));
            break;
        case 5:
            check(read_deployment(text, 7, 11));
            break;
        default:
            check(read_output(text));
            (void)error_message(text);
            break;
    }
    return 0;
}
