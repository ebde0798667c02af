// The menu id of a deploy choice: whatever reads, reads back from its canonical form, and
// only ids of the "deploy:<server>:<site>" shape read at all.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view id(reinterpret_cast<const char*>(data), size);
    auto ids = quaylight::tray::parse_deploy_id(id);
    if (!ids) return 0;
    FUZZ_CHECK(id.starts_with("deploy:"));
    const std::string canonical =
        "deploy:" + std::to_string(ids->first) + ":" + std::to_string(ids->second);
    FUZZ_CHECK(quaylight::tray::parse_deploy_id(canonical) == ids);
    for (char c : id.substr(7)) FUZZ_CHECK(c == ':' || c == '+' || (c >= '0' && c <= '9'));
    return 0;
}
