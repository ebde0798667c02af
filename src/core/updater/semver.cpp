/*
 * Parses strict semantic versions and orders them by precedence. parse_semver cuts the text from
 * the back, first the build part, then the pre-release, and requires three plain numbers in what
 * remains. compare_precedence relies on the form this guarantees, above all on numeric identifiers
 * without leading zeros.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace quaylight::updater {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// checks on the parts thus catch misplaced separators. The views point into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto pos = s.find(sep);
        parts.push_back(s.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        s.remove_prefix(pos + 1);
    }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part,
                                                       std::string_view text) {
    // "0" is valid but "01" is not.
    if (!is_digits(part) || (part.size() > 1 && part[0] == '0'))
        return std::unexpected("\"" + std::string(text) + "\" is not a semantic version");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The digits are already checked, so this catches overflow: 18446744073709551616 is one more
    // than 64 bits can hold.
    if (ec != std::errc{} || end != part.data() + part.size())
        return std::unexpected("\"" + std::string(text) +
                               "\" has a version number that is too large");
    return value;
}

// Numeric identifiers may exceed 64 bits; without leading zeros, length then text orders them.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // "9" comes before "10" because it is shorter; comparing the text alone would put it after.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool na = is_digits(a), nb = is_digits(b);
    if (na && nb) return compare_numeric(a, b);
    // A numeric identifier ranks below one with letters or hyphens: "1" comes before "alpha".
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    auto bad = [&] {
        return std::unexpected("\"" + std::string(text) + "\" is not a semantic version");
    };
    SemVer v;
    std::string_view rest = text;
    // The build part goes first because it may contain hyphens: in "1.0.0+a-b" the hyphen must not
    // start a pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!is_identifier(id)) return bad();
        v.build = build;
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            // Leading zeros are refused only in wholly numeric identifiers: "rc.01" fails, "rc.0a"
            // passes. Build identifiers have no such rule.
            if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0'))
                return bad();
            v.pre_release.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return bad();
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = parse_number(core[i], text);
        if (!n) return std::unexpected(n.error());
        *fields[i] = *n;
    }
    return v;
}

// The build part takes no part, so "1.0.0+a" and "1.0.0+b" rank equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre_release.empty() && b.pre_release.empty()) return std::strong_ordering::equal;
    // A release ranks above its own pre-releases: "1.0.0" comes after "1.0.0-rc.1".
    if (a.pre_release.empty()) return std::strong_ordering::greater;
    if (b.pre_release.empty()) return std::strong_ordering::less;
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
    // When the shared identifiers are equal, the longer list wins: "1.0.0-alpha" comes before
    // "1.0.0-alpha.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quaylight::updater
