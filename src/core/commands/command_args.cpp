/*
 * Checks a command's JSON arguments against its specs, then reads the integer ones out. check_args
 * stops at the first spec that fails, in spec order. Its type test and the two readers share
 * json_u64, so an accepted integer reads back unchanged.
 */
#include "commands/command_args.hpp"

#include "base/json_u64.hpp"

namespace quaylight::commands {

namespace {

std::string_view expectation(ArgType type) {
    switch (type) {
        case ArgType::UnsignedInteger:
            return "expected an unsigned integer";
        case ArgType::Boolean:
            return "expected a boolean";
        case ArgType::String:
            return "expected a string";
        case ArgType::UnsignedIntegerArray:
            return "expected an array of unsigned integers";
    }
    return "unexpected type";
}

bool fits(ArgType type, const nlohmann::json& value) {
    switch (type) {
        case ArgType::UnsignedInteger:
            return json_u64(value).has_value();
        case ArgType::Boolean:
            return value.is_boolean();
        case ArgType::String:
            return value.is_string();
        case ArgType::UnsignedIntegerArray:
            // Iterating a JSON number yields the number itself once, so without this test a bare 5
            // would pass as an array. An empty array passes.
            if (!value.is_array()) return false;
            for (const auto& element : value) {
                if (!json_u64(element)) return false;
            }
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> check_args(std::string_view command, const nlohmann::json& args,
                                      std::span<const ArgSpec> specs) {
    if (!args.is_object()) {
        return "invalid args for command `" + std::string(command) + "`: expected a JSON object";
    }
    for (const auto& wanted : specs) {
        const auto found = args.find(wanted.key);
        if (found == args.end()) {
            return "missing required key " + std::string(wanted.key) + " for command " +
                   std::string(command);
        }
        // A key present with null is found above, so it is rejected here for its type, not as
        // missing.
        if (!fits(wanted.type, *found)) {
            return "invalid args `" + std::string(wanted.key) + "` for command `" +
                   std::string(command) + "`: " + std::string(expectation(wanted.type));
        }
    }
    return std::nullopt;
}

std::uint64_t u64_arg(const nlohmann::json& args, std::string_view key) {
    // at throws when the key is absent; the 0 appears only for a value check_args refuses, such as
    // -1.
    return json_u64(args.at(key)).value_or(0);
}

std::vector<std::uint64_t> u64_array_arg(const nlohmann::json& args, std::string_view key) {
    std::vector<std::uint64_t> ids;
    // Order and duplicates are kept: [7, 7, 2] gives 7, 7, 2.
    for (const auto& element : args.at(key)) ids.push_back(json_u64(element).value_or(0));
    return ids;
}

}  // namespace quaylight::commands
