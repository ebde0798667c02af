/*
 * Tests what the updater reads before it can install a package: the platform key, the update
 * manifest, its publication time and the trusted comment of the package signature. The key selects
 * one entry of the manifest, which yields the version, the package's address and its signature.
 * The trusted comment is read separately and states program, version and platform once more.
 * Failing documents are checked by their exact error text, so rewording a message in the updater
 * means changing these tables too.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace quaylight::updater {
namespace {

// Fixed rather than taken from current_platform_key(), so the expected packages and messages are
// the same on whichever machine the tests run.
constexpr std::string_view here = "linux-x86_64";

// The expected key depends on the compiler's target macros. Targets without a branch of their own
// are held only to the form with a hyphen in it.
TEST(PlatformKey, NamesTheCompileTarget) {
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(current_platform_key(), "linux-x86_64");
#elif defined(__APPLE__) && defined(__aarch64__)
    EXPECT_EQ(current_platform_key(), "darwin-aarch64");
#else
    EXPECT_NE(current_platform_key().find('-'), std::string_view::npos);
#endif
}

// Both platforms are listed with different addresses and signatures, so picking the wrong entry,
// or mixing the two, shows up in the checks.
TEST(Manifest, ReadsThePlatformEntry) {
    auto m = read_manifest(R"({
        "version": "0.3.0", "notes": "Faster menus", "pub_date": "2024-05-01T12:30:00Z",
        "platforms": {
            "darwin-aarch64": {"url": "https://r.example/mac.tar.gz", "signature": "c2lnLW1hYw=="},
            "linux-x86_64": {"url": "https://r.example/linux.tar.gz", "signature": "c2lnLWxpbnV4"}
        }})",
                           here);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.3.0");
    EXPECT_EQ(m->url, "https://r.example/linux.tar.gz");
    EXPECT_EQ(m->signature, "c2lnLWxpbnV4");
    EXPECT_EQ(m->notes, "Faster menus");
    EXPECT_EQ(m->pub_date, "2024-05-01T12:30:00Z");

    // The key argument decides, not the machine. This document also has no notes or pub_date,
    // which shows that both are optional.
    auto mac = read_manifest(R"({"version": "0.3.0", "platforms": {
        "darwin-aarch64": {"url": "https://r.example/mac.tar.gz", "signature": "c2lnLW1hYw=="}}})",
                             "darwin-aarch64");
    ASSERT_TRUE(mac) << mac.error();
    EXPECT_EQ(mac->url, "https://r.example/mac.tar.gz");
}

// Without "platforms" the package fields are taken from the top level, and "name" stands in for a
// missing "version". Unknown members such as "extra" are ignored whatever their type.
TEST(Manifest, ReadsTheSinglePackageFormAndNameForVersion) {
    auto m = read_manifest(
        R"({"name": "1.0.0-rc.1", "url": "https://r.example/p.tar.gz", "signature": "c2ln",
                               "notes": null, "extra": [1, {"x": 2}]})",
        here);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.0.0-rc.1");
    EXPECT_EQ(m->url, "https://r.example/p.tar.gz");
    // A null notes counts as absent, while a number there is refused in the table of broken
    // documents.
    EXPECT_FALSE(m->notes);
    EXPECT_FALSE(m->pub_date);
}

TEST(Manifest, RefusesBrokenDocuments) {
    // Each document pairs with the one error it must give. Optional fields are still checked when
    // present, as with notes 1 and pub_date "yesterday". Versions need three parts and no leading
    // v. Errors inside a platform entry end in the platform's key, which tells them apart from the
    // same field missing at the top level.
    const std::pair<const char*, const char*> rows[] = {
        {"", "the update manifest is not a JSON object"},
        {"<html>", "the update manifest is not a JSON object"},
        {R"(["0.3.0"])", "the update manifest is not a JSON object"},
        {R"({"url": "u", "signature": "s"})", "the update manifest has no \"version\""},
        {R"({"version": 3, "url": "u", "signature": "s"})",
         "the update manifest's \"version\" is not a string"},
        {R"({"version": "v0.3.0", "url": "u", "signature": "s"})",
         "the update manifest's version \"v0.3.0\" is not a semantic version"},
        {R"({"version": "0.3", "url": "u", "signature": "s"})",
         "the update manifest's version \"0.3\" is not a semantic version"},
        {R"({"version": "0.3.0", "notes": 1, "url": "u", "signature": "s"})",
         "the update manifest's \"notes\" is not a string"},
        {R"({"version": "0.3.0", "pub_date": "yesterday", "url": "u", "signature": "s"})",
         "the update manifest's \"pub_date\" \"yesterday\" is not an RFC 3339 time"},
        {R"({"version": "0.3.0", "signature": "s"})", "the update manifest has no \"url\""},
        {R"({"version": "0.3.0", "url": "u"})", "the update manifest has no \"signature\""},
        {R"({"version": "0.3.0", "url": 7, "signature": "s"})",
         "the update manifest's \"url\" is not a string"},
        {R"({"version": "0.3.0", "platforms": [], "url": "u", "signature": "s"})",
         "the update manifest's \"platforms\" is not an object"},
        // The platform entry decides when "platforms" is there; no fall-back to top-level fields.
        {R"({"version": "0.3.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})",
         "the update manifest has no package for linux-x86_64"},
        {R"({"version": "0.3.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}},
             "url": "u", "signature": "s"})",
         "the update manifest has no package for linux-x86_64"},
        {R"({"version": "0.3.0", "platforms": {"linux-x86_64": "u"}})",
         "the update manifest's entry for linux-x86_64 is not an object"},
        {R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
         "the update manifest has no \"url\" for linux-x86_64"},
        {R"({"version": "0.3.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
         "the update manifest has no \"signature\" for linux-x86_64"},
    };
    for (auto [json, error] : rows) {
        auto m = read_manifest(json, here);
        ASSERT_FALSE(m) << json;
        EXPECT_EQ(m.error(), error) << json;
    }
}

TEST(Rfc3339, AcceptsDateTimesAndRefusesTheRest) {
    // The accepted forms include lower-case t and z, a fraction, offsets on either side of UTC, 29
    // February in a leap year and second 60 for a leap second.
    for (const char* ok :
         {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-05-01T12:30:00.123456Z",
          "2024-05-01T12:30:00+02:00", "2024-05-01T12:30:00-07:30", "2024-02-29T00:00:00Z",
          "2016-12-31T23:59:60Z"})
        EXPECT_TRUE(is_rfc3339(ok)) << ok;
    // Field ranges depend on the calendar: 29 February is refused for 2023 and 31 April for any
    // year. The rest lack a part, such as the offset, the seconds or the digits after the dot, or
    // have text left over after the Z.
    for (const char* bad :
         {"", "2024-05-01", "2024-05-01T12:30:00", "2024-05-01 12:30:00Z", "2024-05-01T12:30Z",
          "2024-13-01T12:30:00Z", "2024-00-01T12:30:00Z", "2023-02-29T00:00:00Z",
          "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
          "2024-05-01T12:30:61Z", "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+0200",
          "2024-05-01T12:30:00+24:00", "2024-05-01T12:30:00Zjunk", "24-05-01T12:30:00Z"})
        EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

TEST(SignedRelease, ReadsProgramVersionAndPlatformFromTheTrustedComment) {
    // Fields are separated by tabs and split into name and value at a colon. Order is free, and
    // fields the updater does not use are skipped, even "hashed", which has no colon.
    const std::pair<std::string, std::string> readable[] = {
        {"timestamp:1765860000\tprogram:quaylight\tversion:0.3.0\tplatform:linux-x86_64", ""},
        {"platform:linux-x86_64\tversion:0.3.0\tprogram:quaylight", "in any order"},
        {"program:quaylight\tfile:quaylight.tar.gz\tversion:0.3.0\tplatform:linux-x86_64\thashed",
         "other fields"},
    };
    for (const auto& [comment, what] : readable) {
        auto read = read_signed_release(comment);
        ASSERT_TRUE(read) << what << ": " << read.error();
        EXPECT_EQ(read->program, "quaylight");
        EXPECT_EQ(read->version, "0.3.0");
        EXPECT_EQ(read->platform, "linux-x86_64");
    }
    // One message covers a field that is missing and one that is empty, as in "version:" followed
    // directly by a tab.
    const std::string unnamed =
        "the package signature does not name the program, version and platform of the package";
    // The last row has all the fields needed, yet it is refused: with 0.3.0 and 0.1.0 both
    // present, taking either the first or the last would be a silent choice between two versions.
    const std::pair<std::string, std::string> refused[] = {
        {"timestamp:1700000000\tfile:quaylight.tar.gz\thashed", unnamed},
        {"", unnamed},
        {"program:quaylight\tversion:0.3.0", unnamed},
        {"program:quaylight\tversion:\tplatform:linux-x86_64", unnamed},
        // Spaces do not separate fields: the whole rest is the program's name.
        {"program:quaylight version:0.3.0 platform:linux-x86_64", unnamed},
        {"program:quaylight\tversion:0.3.0\tversion:0.1.0\tplatform:linux-x86_64",
         "the package signature names its version twice"},
    };
    for (const auto& [comment, error] : refused) {
        auto read = read_signed_release(comment);
        ASSERT_FALSE(read) << comment;
        EXPECT_EQ(read.error(), error) << comment;
    }
}

}  // namespace
}  // namespace quaylight::updater
