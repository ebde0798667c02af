// The stored preferences record: whatever the file holds, decoding either rejects it or gives
// a record that encodes and decodes back to itself.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    auto prefs = quaylight::preferences_from_json(value);
    if (!prefs) return 0;
    auto again = quaylight::preferences_from_json(quaylight::to_json(*prefs));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *prefs);
    return 0;
}
