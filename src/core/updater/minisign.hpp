// Minisign public keys and signatures, and verification of a package against them.
// Both arrive as standard base64 of the file text minisign writes (the public-key file of
// two lines; the signature file of four lines), which is how the build settings and the
// release manifest carry them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quaylight::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text);
std::expected<Signature, std::string> parse_signature(std::string_view base64_text);

// Key ids as minisign prints them: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks the key id, the signature over the data and the global signature over the
// signature and the trusted comment. An error text saying which check failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

}  // namespace quaylight::updater
