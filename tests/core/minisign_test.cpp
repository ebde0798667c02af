/*
 * Checks reading and verifying minisign keys and signatures against real ones made by the minisign
 * tool, and against hand-built malformed text. The fixture tests sign a package, parse the result
 * and pass it with a parsed public key to verify, which must name the right cause when the data,
 * the key or the trusted comment differs. The parser tests need no tool: they assemble the lines
 * from bytes of known length and wrap them in base64 once more, the form in which the updater
 * receives them.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include "release_kit.hpp"

namespace quaylight::updater {
namespace {

using test::base64;
using test::MinisignKey;

// Key generation shells out to minisign; one pair (and a foreign one) serves the whole suite.
class MinisignTest : public ::testing::Test {
  protected:
    // The framework runs this once before the first test of the suite, while a fresh fixture
    // object is made for each test; hence the static members.
    static void SetUpTestSuite() {
        key_ = new MinisignKey();
        other_ = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_;
    }
    // Goes through the updater's own parser, so the tests use the key just as the updater would
    // read it from text.
    static PublicKey public_key(const MinisignKey& k) {
        auto parsed = parse_public_key(k.pubkey_base64());
        EXPECT_TRUE(parsed) << parsed.error();
        return *parsed;
    }
    static MinisignKey* key_;
    static MinisignKey* other_;
    // The length is given because the bytes include a NUL: built from the pointer alone, the
    // string would end after 17 bytes and the part behind the NUL would go untested.
    const std::string package_ = std::string("\x1f\x8b package bytes \0 with a NUL", 30);
};
MinisignKey* MinisignTest::key_ = nullptr;
MinisignKey* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, PublicKeyFileIs152Base64Characters) {
    EXPECT_EQ(key_->pubkey_base64().size(), 152u);
    auto key = public_key(*key_);
    // minisign names the key id in the comment line of the public-key file, without the
    // leading zeros our text keeps.
    std::string file = test::base64_decode(key_->pubkey_base64());
    std::string id = key_id_text(key.key_id);
    // An id such as "00A1..." loses its two zeros. The minimum keeps the last digit if there are
    // only zeros, where find_first_not_of returns npos and the whole text would be erased.
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    // The newline in the search text makes the id match to its end, not just as a prefix.
    EXPECT_NE(file.find("public key " + id + "\n"), std::string::npos) << file;
}

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
    for (bool legacy : {false, true}) {
        auto sig =
            parse_signature(key_->sign(package_, legacy, "timestamp:1 file:quaylight.tar.gz"));
        ASSERT_TRUE(sig) << sig.error();
        // The two formats are told apart by the signature's algorithm tag: "ED" is over a hash of
        // the package, the legacy "Ed" over the package itself.
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:quaylight.tar.gz");
        auto ok = verify(public_key(*key_), *sig, package_);
        EXPECT_TRUE(ok) << (legacy ? "Ed: " : "ED: ") << ok.error();
    }
}

TEST_F(MinisignTest, RefusesTamperedDataOtherKeysAndAlteredComments) {
    for (bool legacy : {false, true}) {
        auto sig = *parse_signature(key_->sign(package_, legacy));
        std::string tampered = package_;
        // Flips a single bit and keeps the length, turning the "c" of "package" into "b".
        tampered[5] ^= 1;
        auto bad_data = verify(public_key(*key_), sig, tampered);
        ASSERT_FALSE(bad_data);
        EXPECT_EQ(bad_data.error(), "the package signature does not match the package");

        auto appended = verify(public_key(*key_), sig, package_ + "x");
        EXPECT_FALSE(appended);

        auto other = verify(public_key(*other_), sig, package_);
        ASSERT_FALSE(other);
        // Only the start is compared, since the rest of the message is not fixed by this test.
        EXPECT_TRUE(other.error().starts_with("the package was signed with another key"))
            << other.error();

        // The package and its signature still match here, so the failure must come from the second
        // signature, which covers the trusted comment; one added space is enough.
        auto altered = sig;
        altered.trusted_comment += " ";
        auto comment = verify(public_key(*key_), altered, package_);
        ASSERT_FALSE(comment);
        EXPECT_EQ(comment.error(), "the trusted comment of the package signature has been altered");
    }
}

TEST_F(MinisignTest, RefusesAForeignSignatureCarryingTheRightKeyId) {
    // A signature from another key whose id was rewritten to ours must fail on the key itself.
    auto sig = *parse_signature(other_->sign(package_));
    // With the id equal, verify gets past the check that reports another key and has to reject the
    // signature itself.
    sig.key_id = public_key(*key_).key_id;
    auto result = verify(public_key(*key_), sig, package_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the package signature does not match the package");
}

TEST(MinisignParse, RefusesMalformedKeys) {
    // A key line decodes to 42 bytes: the tag "Ed", 8 bytes of key id and 32 of key. The rows
    // break this by leaving the line out, putting it first, making it one byte short or changing
    // the tag.
    const std::pair<std::string, std::string> rows[] = {
        {"not base64 !!", "the update public key is not valid base64"},
        {base64("untrusted comment: x\n"), "the update public key is not a minisign public key"},
        {base64("RWQAAAAAAAAAAA==\nuntrusted comment: x\n"),
         "the update public key is not a minisign public key"},
        {base64("untrusted comment: x\n" + base64(std::string(41, 'a')) + "\n"),
         "the update public key is not a minisign Ed25519 key"},
        {base64("untrusted comment: x\n" + base64("Ex" + std::string(40, 'a')) + "\n"),
         "the update public key is not a minisign Ed25519 key"},
    };
    for (const auto& [text, error] : rows) {
        auto key = parse_public_key(text);
        ASSERT_FALSE(key) << text;
        EXPECT_EQ(key.error(), error);
    }
    // Forty filler bytes are accepted: parsing checks layout and tag, not whether a signature
    // could ever match this key.
    auto ok = parse_public_key(
        base64("untrusted comment: x\n" + base64("Ed" + std::string(40, 'a')) + "\n"));
    EXPECT_TRUE(ok);
}

TEST(MinisignParse, RefusesMalformedSignatures) {
    // 74 bytes: a 2-byte tag, 8 bytes of key id and a 64-byte signature.
    const std::string sig_line = base64("ED" + std::string(72, 's'));
    const std::string global = base64(std::string(64, 'g'));
    // The rows start from the valid four-line form and spoil one part: missing lines, a wrong
    // comment prefix, or either signature one byte short. An unknown tag of the right length gets
    // its own message.
    const std::pair<std::string, std::string> rows[] = {
        {"@@@", "the package signature is not valid base64"},
        {base64("untrusted comment: a\n" + sig_line + "\n"),
         "the package signature is not a minisign signature"},
        {base64("comment: a\n" + sig_line + "\ntrusted comment: t\n" + global + "\n"),
         "the package signature is not a minisign signature"},
        {base64("untrusted comment: a\n" + sig_line + "\ncomment: t\n" + global + "\n"),
         "the package signature is not a minisign signature"},
        {base64("untrusted comment: a\n" + base64("ED" + std::string(71, 's')) +
                "\ntrusted comment: t\n" + global),
         "the package signature is not a minisign signature"},
        {base64("untrusted comment: a\n" + sig_line + "\ntrusted comment: t\n" +
                base64(std::string(63, 'g'))),
         "the package signature is not a minisign signature"},
        {base64("untrusted comment: a\n" + base64("EX" + std::string(72, 's')) +
                "\ntrusted comment: t\n" + global),
         "the package signature uses an unknown algorithm"},
    };
    for (const auto& [text, error] : rows) {
        auto sig = parse_signature(text);
        ASSERT_FALSE(sig) << text;
        EXPECT_EQ(sig.error(), error);
    }
    // Windows line endings and a missing final newline are accepted; the carriage return must not
    // stay in the trusted comment, or its signature would no longer match.
    auto ok = parse_signature(
        base64("untrusted comment: a\r\n" + sig_line + "\r\ntrusted comment: t\r\n" + global));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->trusted_comment, "t");
}

TEST(MinisignKeyId, PrintsLittleEndianHex) {
    // The id is stored lowest byte first, so the text runs backwards: the first byte, E8, is
    // printed last.
    EXPECT_EQ(key_id_text({0xE8, 0x52, 0xF2, 0x9B, 0xF1, 0xAC, 0xC4, 0xEE}), "EEC4ACF19BF252E8");
}

}  // namespace
}  // namespace quaylight::updater
