// The Forge record readers and the three envelopes. The first byte picks the record; a record
// that reads must write and read back to an equal value.
#include <cstdint>
#include <string_view>

#include "forge/models.hpp"
#include "fuzz_check.hpp"

using namespace quaylight::models;

namespace {

template <class T>
void round_trip(std::string_view text) {
    auto first = read<T>(text);
    if (!first) {
        // Rejected input is an accepted outcome, but the error must be a single non-empty line.
        FUZZ_CHECK(!first.error().empty() && first.error().find('\n') == std::string::npos);
        return;
    }
    auto again = read<T>(to_json(*first).dump());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *first);
    // The same JSON goes through read_value as an already parsed value, so the text reader and the
    // value reader must both agree with the first record.
    auto from_value = read_value<T>(nlohmann::json::parse(to_json(*first).dump()));
    FUZZ_CHECK(from_value.has_value() && *from_value == *first);
}

// For the envelopes, which are only read here and not written back: the check covers the reader
// surviving the input and keeping its error on one line.
template <class T>
void read_only(std::string_view text) {
    auto result = read<T>(text);
    if (!result) FUZZ_CHECK(result.error().find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder is always 0 to 5, so the six cases cover every byte; 8, for example, picks
    // Deployment. The modulus has to grow with any new case, or that case is never reached.
    switch (data[0] % 6) {
        case 0:
            round_trip<Server>(text);
            break;
        case 1:
            round_trip<Site>(text);
            break;
        case 2:
            round_trip<Deployment>(text);
            break;
        case 3:
            read_only<ServersResponse>(text);
            break;
        case 4:
            read_only<SitesResponse>(text);
            break;
        case 5:
            read_only<DeploymentHistoryResponse>(text);
            break;
    }
    return 0;
}
