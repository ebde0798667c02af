/*
 * Turns the JSON text of a release manifest into an Update, and the trusted comment of a package
 * signature into a BundleMarker. read_manifest settles the version first, then the optional notes
 * and date, then the url and signature, taken from the platform's entry or from the top level; the
 * first problem ends the reading with an error text. Neither reader checks a signature: verify in
 * minisign.cpp is what ties a trusted comment to a key.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "updater/semver.hpp"

namespace quaylight::updater {
namespace {

using nlohmann::json;

#if defined(__APPLE__)
// These spellings make up the platform key, and read_manifest looks a key up by exact text, so a
// manifest has to say "darwin-aarch64", not "macos-arm64".
constexpr std::string_view os_name = "darwin";
#elif defined(__linux__)
constexpr std::string_view os_name = "linux";
#elif defined(_WIN32)
constexpr std::string_view os_name = "windows";
#else
#error "unknown target operating system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view arch_name = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view arch_name = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view arch_name = "i686";
#elif defined(__arm__)
constexpr std::string_view arch_name = "armv7";
#else
#error "unknown target architecture"
#endif

// Reads exactly n decimal digits at pos: pos 5 and n 2 in "2024-05" give 5. A failure can leave a
// partial number in value, so test the result before using it.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// month must be 1 to 12, as it indexes the table. February has 29 days in 2024 and 2000 but 28 in
// 1900, a century year not divisible by 400.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// An optional string member: absent and null read as none, any other type is an error.
std::expected<std::optional<std::string>, std::string> optional_string(const json& obj,
                                                                       const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        return std::unexpected("the update manifest's \"" + std::string(key) +
                               "\" is not a string");
    return it->get<std::string>();
}

// where ends the message for an absent member, as in: has no "url" for linux-x86_64. An empty
// string counts as present and is returned.
std::expected<std::string, std::string> required_string(const json& obj, const char* key,
                                                        std::string_view where) {
    // Two layers: the outer expected fails on a wrong type, the inner optional is empty when the
    // member is absent or null.
    auto value = optional_string(obj, key);
    if (!value) return std::unexpected(value.error());
    const std::optional<std::string>& text = *value;
    if (!text)
        return std::unexpected("the update manifest has no \"" + std::string(key) + "\"" +
                               std::string(where));
    return *text;
}

}  // namespace

std::string_view current_platform_key() {
    // Static because the function returns a view, which would dangle if the string were a plain
    // local.
    static const std::string key = std::string(os_name) + "-" + std::string(arch_name);
    return key;
}

bool is_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The shortest valid form, "2024-05-01T12:30:00Z", has 20 characters. Checking the size first
    // keeps the fixed positions up to s[19] in bounds, and getting past this condition means that
    // all six numbers have been set.
    if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return false;
    // The month is tested before days_in_month runs, which keeps its table index in range. Second
    // 60 is allowed for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    std::size_t pos = 19;
    if (s[pos] == '.') {
        std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return false;
    }
    // The fraction can use up the text: "2024-05-01T12:30:00.5" ends without a zone and is refused
    // here, before s[pos] is read.
    if (pos >= s.size()) return false;
    if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
    if (s[pos] != '+' && s[pos] != '-') return false;
    int off_hour, off_minute;
    // An offset such as "+05:30" is exactly six characters. The size is compared first, so the
    // reads after it stay inside the text and nothing may follow the offset.
    return s.size() == pos + 6 && digits(s, pos + 1, 2, off_hour) && s[pos + 3] == ':' &&
           digits(s, pos + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

std::expected<Update, std::string> read_manifest(std::string_view text,
                                                 std::string_view platform_key) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // check turns into an error text.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected(std::string("the update manifest is not a JSON object"));

    Update update;
    auto version = optional_string(doc, "version");
    if (!version) return std::unexpected(version.error());
    std::optional<std::string> version_text = *version;
    // "name" stands in only when "version" is absent or null. An empty or malformed "version" does
    // not fall back; parse_semver refuses it.
    if (!version_text) {
        auto name = optional_string(doc, "name");
        if (!name) return std::unexpected(name.error());
        version_text = *name;
    }
    if (!version_text)
        return std::unexpected(std::string("the update manifest has no \"version\""));
    // The error is cut from its first quote to give: the update manifest's version "v0.3.0" is not
    // a semantic version. parse_semver must keep quoting the text in its errors, because substr
    // throws when find returns npos.
    if (auto parsed = parse_semver(*version_text); !parsed)
        return std::unexpected("the update manifest's version " +
                               parsed.error().substr(parsed.error().find('"')));
    update.version = *version_text;

    auto notes = optional_string(doc, "notes");
    if (!notes) return std::unexpected(notes.error());
    update.notes = *notes;
    // The date is optional, but a malformed one makes the whole manifest fail.
    auto pub_date = optional_string(doc, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    const std::optional<std::string>& pub_date_text = *pub_date;
    if (pub_date_text && !is_rfc3339(*pub_date_text))
        return std::unexpected("the update manifest's \"pub_date\" \"" + *pub_date_text +
                               "\" is not an RFC 3339 time");
    update.pub_date = pub_date_text;

    // Points at the object that holds "url" and "signature": the document itself, unless
    // "platforms" is present and not null. It points into doc, so it is valid only while doc
    // lives.
    const json* entry = &doc;
    std::string where;
    if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return std::unexpected(
                std::string("the update manifest's \"platforms\" is not an object"));
        auto it = platforms->find(std::string(platform_key));
        // No fallback to a top-level "url" here: once "platforms" exists, a platform it does not
        // list has no package.
        if (it == platforms->end())
            return std::unexpected("the update manifest has no package for " +
                                   std::string(platform_key));
        if (!it->is_object())
            return std::unexpected("the update manifest's entry for " + std::string(platform_key) +
                                   " is not an object");
        entry = &*it;
        where = " for " + std::string(platform_key);
    }
    auto url = required_string(*entry, "url", where);
    if (!url) return std::unexpected(url.error());
    auto signature = required_string(*entry, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    update.url = *url;
    update.signature = *signature;
    return update;
}

// Splits the comment at tabs and each field at its first colon, so a value may itself contain
// colons. It proves nothing about the text; rely on the result only after verify has accepted the
// signature that carries the comment.
std::expected<BundleMarker, std::string> read_signed_release(std::string_view comment) {
    BundleMarker release;
    bool program = false, version = false, platform = false;
    while (!comment.empty()) {
        auto tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        // After the last field the rest becomes empty, which ends the loop.
        comment = tab == std::string_view::npos ? std::string_view() : comment.substr(tab + 1);
        auto colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = field.substr(0, colon);
        // Serves two checks: null marks a key to ignore, such as timestamp, and a flag already set
        // marks a repeated key, which is refused rather than letting one value win.
        bool* seen = key == "program"    ? &program
                     : key == "version"  ? &version
                     : key == "platform" ? &platform
                                         : nullptr;
        if (seen == nullptr) continue;
        if (*seen)
            return std::unexpected("the package signature names its " + std::string(key) +
                                   " twice");
        *seen = true;
        (key == "program"   ? release.program
         : key == "version" ? release.version
                            : release.platform) = std::string(field.substr(colon + 1));
    }
    // A field such as "version:" sets its flag but leaves the value empty, so both are tested.
    if (!program || !version || !platform || release.program.empty() || release.version.empty() ||
        release.platform.empty())
        return std::unexpected(std::string(
            "the package signature does not name the program, version and platform of the "
            "package"));
    return release;
}

}  // namespace quaylight::updater
