// Argument checking for the page commands: every argument is present with the right JSON type
// before a command's body runs, so a rejected call changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quaylight::commands {

enum class ArgType { UnsignedInteger, Boolean, String, UnsignedIntegerArray };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// None when the arguments fit; otherwise the rejection text naming the argument and the
// command. Keys not in the specs are ignored.
std::optional<std::string> check_args(std::string_view command, const nlohmann::json& args,
                                      std::span<const ArgSpec> specs);

// Only after check_args accepted the key (json_u64.hpp says what an unsigned integer is).
std::uint64_t u64_arg(const nlohmann::json& args, std::string_view key);
std::vector<std::uint64_t> u64_array_arg(const nlohmann::json& args, std::string_view key);

}  // namespace quaylight::commands
