// The Minisign public-key and signature parsers, and verification of whatever parses: no
// input may crash them, and a parsed signature never verifies against a different key id.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/minisign.hpp"

using namespace quaylight::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        auto key = parse_public_key(text);
        if (key) FUZZ_CHECK(key_id_text(key->key_id).size() == 16);
        return 0;
    }
    auto signature = parse_signature(text);
    if (!signature) return 0;
    PublicKey other{};
    other.key_id = signature->key_id;
    other.key_id[0] ^= 0xFF;
    FUZZ_CHECK(!verify(other, *signature, "payload").has_value());
    return 0;
}
