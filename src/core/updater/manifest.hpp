// The release manifest served at the update endpoint: the offered version and where the
// package for this build's platform is, with its signature.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/bundle_layout.hpp"
#include "updater/updater.hpp"

namespace quaylight::updater {

// "<os>-<arch>" of the compile target: "linux-x86_64", "darwin-aarch64", ...
std::string_view current_platform_key();

// RFC 3339 date-time: "2024-05-01T12:30:00Z", fractional seconds and numeric offsets allowed.
bool is_rfc3339(std::string_view text);

// Reads the manifest. The version must be a strict semantic version ("v0.3.0" is refused).
// With "platforms" present, its entry for platform_key decides; otherwise the top-level
// "url" and "signature" do.
std::expected<Update, std::string> read_manifest(std::string_view json,
                                                 std::string_view platform_key);

// The program, version and platform that a package's signature names in its trusted comment,
// which the release script writes in minisign's own form of tab-separated key:value fields:
//     timestamp:1765860000<TAB>program:quaylight<TAB>version:0.3.0<TAB>platform:linux-x86_64
// Other fields are ignored; each of the three must appear once.
std::expected<BundleMarker, std::string> read_signed_release(std::string_view trusted_comment);

}  // namespace quaylight::updater
