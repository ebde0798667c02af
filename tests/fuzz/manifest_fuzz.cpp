// The update manifest: a manifest that reads names a strict semantic version, a URL and a
// signature, and a "pub_date" only in RFC 3339 form. The same input read as a signature's
// trusted comment names a program, version and platform that are whole tab-free fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updater/manifest.hpp"
#include "updater/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto release = quaylight::updater::read_signed_release(text))
        for (const auto* field : {&release->program, &release->version, &release->platform})
            FUZZ_CHECK(!field->empty() && field->find('\t') == std::string::npos &&
                       text.find(*field) != std::string_view::npos);
    auto update = quaylight::updater::read_manifest(text, "linux-x86_64");
    if (!update) return 0;
    FUZZ_CHECK(quaylight::updater::parse_semver(update->version).has_value());
    if (update->pub_date) FUZZ_CHECK(quaylight::updater::is_rfc3339(*update->pub_date));
    return 0;
}
