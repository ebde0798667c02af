// Release-making helpers for the updater tests: a throw-away Minisign key pair made with the
// minisign command, signatures in the base64 form the manifest carries, tar.gz archives built
// entry by entry (including hostile ones), and installed bundles on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace quaylight::test {

std::string base64(std::string_view bytes);
std::string base64_decode(std::string_view text);
std::string read_file(const std::filesystem::path& path);

class MinisignKey {
  public:
    MinisignKey();  // generates a new key pair without password
    const std::string& pubkey_base64() const { return pubkey_base64_; }
    // Base64 of the signature file for data; legacy makes an "Ed" signature over the data
    // itself, otherwise "ED" over its BLAKE2b-512 hash.
    std::string sign(std::string_view data, bool legacy = false,
                     std::string_view trusted_comment = "timestamp:1700000000") const;
    // The same with the trusted comment the release script writes for that release.
    std::string sign_release(std::string_view data, std::string_view version,
                             std::string_view platform = "linux-x86_64", bool legacy = false,
                             std::string_view program = "quaylight") const;

  private:
    TempDir dir_;
    std::string pubkey_base64_;
};

struct ArchiveEntry {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
    Kind kind = Kind::File;
    std::string name;
    std::string data;  // file contents, or the link target
    int mode = 0644;
};

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// The trusted comment of a release: "timestamp:..<TAB>program:..<TAB>version:..<TAB>platform:..".
std::string release_comment(std::string_view version, std::string_view platform = "linux-x86_64",
                            std::string_view program = "quaylight");

// The entries of a bundle whose bin/quaylight prints the version, with its marker and a
// desktop entry.
std::vector<ArchiveEntry> bundle_entries(std::string_view version, std::string_view prefix = "",
                                         std::string_view platform = "linux-x86_64");
// Lays out an installed bundle of that version at dir, as make install does.
void write_bundle(const std::filesystem::path& dir, std::string_view version,
                  std::string_view platform = "linux-x86_64");
// The version of the bundle at dir, as written by write_bundle or bundle_entries.
std::string bundle_version(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& path, std::string_view data);

// Every file, folder and link under dir with its type, mode and content, one per line: equal
// listings mean the tree was left byte-for-byte as it was.
std::string tree_listing(const std::filesystem::path& dir);

}  // namespace quaylight::test
