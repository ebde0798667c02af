#include <cstdlib>

#include <gtest/gtest.h>

#include "config.hpp"
#include "release_kit.hpp"
#include "updater/bundle_install.hpp"
#include "updater/manifest.hpp"

namespace quaylight {
namespace {

namespace fs = std::filesystem;

// What `make install` lays out is exactly what the updater accepts as its own bundle: the
// marker names this program, platform and version, and nothing in it looks foreign.
TEST(InstalledBundle, MakeInstallWritesAMarkedBundleTheUpdaterAccepts) {
    test::TempDir dir;
    const fs::path prefix = dir.path() / "quaylight";
    // cmake records what it installed in the build folder, where `make uninstall` reads the
    // record of the user's own installation: keep that.
    const fs::path record = fs::path(QUAYLIGHT_BUILD_DIR) / "install_manifest.txt";
    const bool recorded = fs::exists(record);
    if (recorded) fs::copy_file(record, dir.path() / "record");
    const std::string command = "cmake --install '" + std::string(QUAYLIGHT_BUILD_DIR) +
                                "' --prefix '" + prefix.string() + "' >/dev/null";
    const int status = std::system(command.c_str());
    fs::remove(record);
    if (recorded) fs::copy_file(dir.path() / "record", record);
    ASSERT_EQ(status, 0) << command;

    auto marker = updater::read_marker(prefix);
    ASSERT_TRUE(marker) << marker.error();
    EXPECT_EQ(*marker,
              (updater::BundleMarker{"quaylight", std::string(updater::current_platform_key()),
                                     std::string(config::version)}));
    EXPECT_EQ(test::read_file(prefix / "share/quaylight/bundle"),
              "program=quaylight\nplatform=" + std::string(updater::current_platform_key()) +
                  "\nversion=" + std::string(config::version) + "\n");
    auto installable = updater::check_installable(prefix, updater::current_platform_key());
    EXPECT_TRUE(installable) << installable.error().reason;
    EXPECT_TRUE(fs::exists(prefix / "lib/quaylight/quaylight-pages.so"));
}

}  // namespace
}  // namespace quaylight
