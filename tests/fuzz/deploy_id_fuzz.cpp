// The menu id of a deploy choice: whatever reads, reads back from its canonical form, and
// only ids of the "deploy:<server>:<site>[:<organization>]" and
// "deploy:<server>:<site>:[<organization>]:<account>" shapes read at all.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view id(reinterpret_cast<const char*>(data), size);
    auto target = quaylight::tray::parse_deploy_id(id);
    if (!target) return 0;
    FUZZ_CHECK(id.starts_with("deploy:"));
    std::string canonical =
        "deploy:" + std::to_string(target->server_id) + ":" + std::to_string(target->site_id);
    if (target->organization || target->account)
        canonical += ":" + target->organization.value_or("");
    if (target->account) canonical += ":" + *target->account;
    FUZZ_CHECK(quaylight::tray::parse_deploy_id(canonical) == target);
    std::string_view ids = id.substr(7);
    if (target->account) ids.remove_suffix(target->account->size() + 1);
    if (target->organization)
        ids.remove_suffix(target->organization->size() + 1);
    else if (target->account)
        ids.remove_suffix(1);
    for (char c : ids) FUZZ_CHECK(c == ':' || c == '+' || (c >= '0' && c <= '9'));
    return 0;
}
