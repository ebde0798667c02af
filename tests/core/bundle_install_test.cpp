#include "updater/bundle_install.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "release_kit.hpp"

namespace quaylight::updater {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::bundle_entries;
using test::bundle_version;
using test::make_tar_gz;
using Kind = ArchiveEntry::Kind;

class BundleInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        write_bundle(target_, "0.2.2");
        fs::create_directories(outside_);
    }
    // Everything in the parent folder: no staging or backup folder may be left behind.
    std::vector<std::string> parent_listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    void expect_old_bundle_intact() const {
        EXPECT_EQ(bundle_version(target_), "0.2.2");
        EXPECT_TRUE(fs::is_regular_file(target_ / "bin" / "quaylight"));
        EXPECT_TRUE(fs::is_empty(outside_)) << "something was written outside the bundle";
        EXPECT_EQ(parent_listing(), (std::vector<std::string>{"outside", "quaylight"}));
    }
    static void write_bundle(const fs::path& dir, std::string_view version) {
        test::write_bundle(dir, version);
    }

    test::TempDir dir_;
    fs::path target_ = dir_.path() / "quaylight";
    fs::path outside_ = dir_.path() / "outside";
};

TEST_F(BundleInstall, ReplacesTheBundleWhateverTheArchiveRootLooksLike) {
    for (std::string prefix : {"", "./", "quaylight-0.3.0/"}) {
        auto entries = bundle_entries("0.3.0-" + std::to_string(prefix.size()), prefix);
        entries.push_back({Kind::Symlink, prefix + "share/quaylight/CURRENT", "VERSION", 0777});
        entries.push_back({Kind::Hardlink, prefix + "share/quaylight/VERSION.copy",
                           prefix + "share/quaylight/VERSION"});
        auto result = install_bundle(make_tar_gz(entries), target_);
        ASSERT_TRUE(result) << "prefix '" << prefix << "': " << result.error();
        std::string expected = "0.3.0-" + std::to_string(prefix.size());
        EXPECT_EQ(bundle_version(target_), expected);
        EXPECT_EQ(test::read_file(target_ / "share/quaylight/CURRENT"), expected);
        EXPECT_EQ(test::read_file(target_ / "share/quaylight/VERSION.copy"), expected);
        auto exe = fs::status(target_ / "bin" / "quaylight");
        EXPECT_NE(exe.permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755))
            << "the folder keeps its permissions";
        EXPECT_EQ(parent_listing(), (std::vector<std::string>{"outside", "quaylight"}));
    }
}

TEST_F(BundleInstall, RefusesHostileOrBrokenPackagesAndKeepsTheOldBundle) {
    const std::string outside_abs = (outside_ / "absolute").string();
    struct Row {
        const char* what;
        std::vector<ArchiveEntry> extra;
        std::string error_start;
    };
    const std::vector<Row> rows = {
        {"dot-dot file",
         {{Kind::File, "../outside/pwned", "x"}},
         "the package contains a path leaving the bundle"},
        {"dot-dot inside",
         {{Kind::File, "share/../../outside/pwned", "x"}},
         "the package contains a path leaving"},
        {"absolute file",
         {{Kind::File, outside_abs, "x"}},
         "the package contains an absolute path"},
        {"absolute symlink",
         {{Kind::Symlink, "share/etc", "/etc"}},
         "the package contains a symbolic link leaving"},
        {"escaping symlink",
         {{Kind::Symlink, "share/up", "../../outside"}},
         "the package contains a symbolic link leaving"},
        {"write through symlink",
         {{Kind::Symlink, "share/up", "../.."}, {Kind::File, "share/up/outside/pwned", "x"}},
         "could not unpack share/up/outside/pwned"},
        {"chained symlinks",
         {{Kind::Symlink, "a", "."}, {Kind::Symlink, "b", "a/.."}},
         "the package contains a symbolic link leaving the bundle: b"},
        {"dangling symlink",
         {{Kind::Symlink, "share/gone", "nothing-here"}},
         "the package contains a symbolic link"},
        {"hard link out",
         {{Kind::Hardlink, "share/passwd", "../../outside/x"}},
         "the package contains a path leaving"},
        {"absolute hard link",
         {{Kind::Hardlink, "share/passwd", "/etc/passwd"}},
         "the package contains an absolute path"},
        {"fifo",
         {{Kind::Fifo, "share/pipe", ""}},
         "the package contains a device, fifo or socket: share/pipe"},
    };
    for (const auto& row : rows) {
        auto entries = bundle_entries("0.3.0");
        entries.insert(entries.end(), row.extra.begin(), row.extra.end());
        auto result = install_bundle(make_tar_gz(entries), target_);
        ASSERT_FALSE(result) << row.what;
        EXPECT_TRUE(result.error().starts_with(row.error_start))
            << row.what << ": " << result.error();
        expect_old_bundle_intact();
    }
}

TEST_F(BundleInstall, RefusesPackagesThatAreNoBundle) {
    auto not_executable = bundle_entries("0.3.0");
    not_executable[1].mode = 0644;
    auto good = make_tar_gz(bundle_entries("0.3.0"));
    const std::pair<std::string, std::string> rows[] = {
        {make_tar_gz({{Kind::File, "quaylight", "x", 0755}}),
         "the package holds no application bundle"},
        {make_tar_gz(not_executable), "the package holds no application bundle"},
        {make_tar_gz({{Kind::Dir, "a/bin", "", 0755},
                      {Kind::File, "a/bin/quaylight", "x", 0755},
                      {Kind::File, "b", "x"}}),
         "the package holds no application bundle"},
        {make_tar_gz({}), "the package archive is empty"},
        {"definitely not an archive", "the package"},
        {good.substr(0, good.size() / 2), "the package"},
    };
    for (const auto& [archive, error] : rows) {
        auto result = install_bundle(archive, target_);
        ASSERT_FALSE(result) << error;
        EXPECT_TRUE(result.error().starts_with(error)) << result.error();
        expect_old_bundle_intact();
    }
}

TEST_F(BundleInstall, ReplacesOnlyADedicatedBundleFolder) {
    auto package = make_tar_gz(bundle_entries("0.3.0"));

    auto missing = install_bundle(package, dir_.path() / "nowhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("the installed application folder does not exist"))
        << missing.error();

    // A shared prefix such as /usr/local must never be swapped out.
    fs::create_directories(target_ / "etc");
    auto shared = install_bundle(package, target_);
    ASSERT_FALSE(shared);
    EXPECT_TRUE(shared.error().starts_with("the installed application folder is shared"))
        << shared.error();
    fs::remove(target_ / "etc");

    test::write_bundle(target_, "0.2.2");
    std::ofstream(target_ / "bin" / "other-tool") << "x";
    auto other_program = install_bundle(package, target_);
    ASSERT_FALSE(other_program);
    EXPECT_TRUE(other_program.error().starts_with("the installed application folder is shared"));
    fs::remove(target_ / "bin" / "other-tool");

    fs::remove(target_ / "bin" / "quaylight");
    auto no_program = install_bundle(package, target_);
    ASSERT_FALSE(no_program);
    EXPECT_TRUE(
        no_program.error().starts_with("the installed application folder holds no bin/quaylight"));
}

TEST_F(BundleInstall, ConcurrentInstallationsDoNotOverlap) {
    const std::vector<std::string> versions = {"0.3.0", "0.3.1", "0.3.2", "0.3.3"};
    std::vector<std::string> packages;
    for (const auto& v : versions) packages.push_back(make_tar_gz(bundle_entries(v)));
    std::vector<std::expected<void, std::string>> results(packages.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < packages.size(); ++i)
        threads.emplace_back([&, i] { results[i] = install_bundle(packages[i], target_); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_NE(std::ranges::find(versions, bundle_version(target_)), versions.end())
        << bundle_version(target_);
    EXPECT_TRUE(fs::is_regular_file(target_ / "bin" / "quaylight"));
    EXPECT_EQ(parent_listing(), (std::vector<std::string>{"outside", "quaylight"}));
}

TEST(InstalledBundleDir, RefusesAProgramOutsideABinFolder) {
    // Test programs live in the build tree's tests/ folder, not in <bundle>/bin.
    auto dir = installed_bundle_dir();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().starts_with("the running program is not an installed application"))
        << dir.error();
}

}  // namespace
}  // namespace quaylight::updater
