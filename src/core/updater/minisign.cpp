/*
 * Decodes minisign public keys and signatures from base64 and verifies package data against them
 * with libsodium. Both parsers undo two layers: the outer base64 gives the file text, lines_of
 * splits it, and the key or signature lines are base64 again. The decoded bytes are cut at fixed
 * offsets, so their exact lengths are checked before anything is copied. verify then takes the
 * parsed values and checks the package first and the trusted comment second.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <sodium.h>

namespace quaylight::updater {
namespace {

// Has no trailing space, unlike the trusted prefix, whose full length parse_signature cuts off to
// get the comment text.
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// sodium_init returns 0 on the first success, 1 when already initialised and -1 on failure. The
// static runs it once, even with several threads calling.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // Room for the longest possible result, with some to spare: 56 characters reserve 45 bytes and
    // decode to at most 42. len then gives the real size.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character without failing, so end
    // is compared with the end of the text to refuse trailing garbage. Spaces, tabs and line
    // breaks are skipped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Lines of a minisign file; a final line break and carriage returns are tolerated.
std::vector<std::string> lines_of(const std::vector<std::uint8_t>& bytes) {
    std::string text(bytes.begin(), bytes.end());
    // Drops one final break only: "a\nb\n" gives two lines and "a\nb\n\n" gives three, which the
    // exact line counts in the parsers then refuse.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find('\n', start);
        std::string line =
            text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (pos == std::string::npos) return lines;
        start = pos + 1;
    }
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::string text;
    char hex[3];
    // The id is stored lowest byte first, so it is printed from the back: bytes 01 02 up to 08
    // give "0807060504030201".
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        std::snprintf(hex, sizeof hex, "%02X", *it);
        text += hex;
    }
    return text;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
    auto file = decode_base64(base64_text);
    if (!file) return std::unexpected(std::string("the update public key is not valid base64"));
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string("the update public key is not a minisign public key"));
    auto key_line = decode_base64(lines[1]);
    // 42 bytes: 2 for the algorithm "Ed", 8 for the key id and 32 for the key.
    if (!key_line || key_line->size() != 42 || (*key_line)[0] != 'E' || (*key_line)[1] != 'd')
        return std::unexpected(std::string("the update public key is not a minisign Ed25519 key"));
    PublicKey key;
    std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
    std::copy_n(key_line->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_text) {
    auto file = decode_base64(base64_text);
    if (!file) return std::unexpected(std::string("the package signature is not valid base64"));
    auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("the package signature is not a minisign signature"));
    auto sig_line = decode_base64(lines[1]);
    auto global_line = decode_base64(lines[3]);
    // The signature line holds 2 algorithm bytes, 8 key id bytes and 64 signature bytes, 74 in
    // all; the global signature is a bare 64.
    if (!sig_line || sig_line->size() != 74 || !global_line || global_line->size() != 64)
        return std::unexpected(std::string("the package signature is not a minisign signature"));
    Signature sig;
    std::string_view algorithm(reinterpret_cast<const char*>(sig_line->data()), 2);
    if (algorithm == "ED")
        sig.prehashed = true;
    else if (algorithm != "Ed")
        return std::unexpected(std::string("the package signature uses an unknown algorithm"));
    std::copy_n(sig_line->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(sig_line->begin() + 10, 64, sig.signature.begin());
    // Unproven at this point: the text counts only once verify has checked the global signature.
    sig.trusted_comment = lines[2].substr(trusted_prefix.size());
    std::copy_n(global_line->begin(), 64, sig.global_signature.begin());
    return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
    if (!sodium_ready())
        return std::unexpected(std::string("the signature library could not start"));
    // Compared first so that a package signed with another key gets an error showing both ids
    // instead of a plain mismatch.
    if (signature.key_id != key.key_id)
        return std::unexpected("the package was signed with another key (key id " +
                               key_id_text(signature.key_id) + ", expected " +
                               key_id_text(key.key_id) + ")");
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t size = data.size();
    // Declared outside the branch because bytes may point into it until the signature check below.
    // Its 64 bytes are the full BLAKE2b-512 length, and the hash is made without a key.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    if (signature.prehashed) {
        crypto_generichash(hash.data(), hash.size(), bytes, size, nullptr, 0);
        bytes = hash.data();
        size = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), bytes, size, key.key.data()) != 0)
        return std::unexpected(std::string("the package signature does not match the package"));
    // The global signature covers the 64 signature bytes followed directly by the comment text,
    // without prefix or line break. This ties the comment to this very package signature, so it
    // cannot be moved to another one.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0)
        return std::unexpected(
            std::string("the trusted comment of the package signature has been altered"));
    return {};
}

}  // namespace quaylight::updater
