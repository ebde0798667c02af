// Semantic versions (SemVer 2.0.0): strict parsing and precedence. Release manifests are
// compared with the running version through these, so anything that is not a strict semantic
// version (a leading "v", "1.2", leading zeros) is refused instead of guessed at.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quaylight::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers, in order
    std::string build;                     // kept for display; plays no part in precedence
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: build metadata ignored; a pre-release ranks below its release; numeric
// identifiers compare numerically and below alphanumeric ones; a longer identifier list wins
// when all shared identifiers are equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace quaylight::updater
