/*
 * Reads a JSON integer of either signedness, testing unsigned first so that ids above 2^63-1 never
 * pass through a signed type.
 */
#include "base/json_u64.hpp"

namespace quaylight {

std::optional<std::uint64_t> json_u64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    }
    return std::nullopt;
}

}  // namespace quaylight
