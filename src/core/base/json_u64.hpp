// Reading an id from a JSON value built by nlohmann::json. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace quaylight {

// The value as an unsigned 64-bit integer when it is a JSON integer that is not negative.
// Parsed text gives unsigned integers; values built in code carry small numbers as signed
// ones, which count too. A float is never one, not even 5.0.
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);

}  // namespace quaylight
