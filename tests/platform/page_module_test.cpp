#include "page_module.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "release_kit.hpp"
#include "updater/bundle_install.hpp"

namespace quaylight::linux_shell {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;

constexpr const char* module_name = "quaylight-pages.so";
using BuildName = const char* (*)();

// The program opens its page module at start and maps it only when the first window opens.
// An update swapped in between must not take that module away (the windows would never open
// again) nor slip the new version's module under the old executable.
TEST(PageModule, StillLoadsTheStartedBundlesModuleAfterTheBundleWasReplaced) {
    test::TempDir dir;
    const fs::path bundle = dir.path() / "quaylight";
    test::write_bundle(bundle, "0.2.2");
    fs::create_directories(bundle / "lib/quaylight");
    fs::copy_file(PAGE_MODULE_FIXTURE, bundle / "lib/quaylight" / module_name);

    PageModule module(bundle / "bin/quaylight", module_name);

    auto entries = test::bundle_entries("0.3.0");
    entries.push_back({ArchiveEntry::Kind::Dir, "lib", "", 0755});
    entries.push_back({ArchiveEntry::Kind::Dir, "lib/quaylight", "", 0755});
    entries.push_back({ArchiveEntry::Kind::File, std::string("lib/quaylight/") + module_name,
                       "the next version's module, built for the next executable", 0644});
    auto installed = updater::install_bundle(test::make_tar_gz(entries), bundle,
                                             {"quaylight", "linux-x86_64", "0.3.0"});
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_EQ(test::bundle_version(bundle), "0.3.0");
    // The path now names the new module (here: not a module at all), the old file is gone.
    EXPECT_EQ(dlopen((bundle / "lib/quaylight" / module_name).c_str(), RTLD_NOW | RTLD_LOCAL),
              nullptr);

    void* handle = module.load();
    ASSERT_NE(handle, nullptr) << module.error();
    auto build = reinterpret_cast<BuildName>(dlsym(handle, "page_module_fixture_build"));
    ASSERT_NE(build, nullptr);
    EXPECT_STREQ(build(), "the module installed at start");
    EXPECT_EQ(module.load(), handle) << "loaded once";
}

TEST(PageModule, SaysWhyWhenTheModuleIsMissing) {
    test::TempDir dir;
    PageModule module(dir.path() / "bin/quaylight", module_name);
    EXPECT_EQ(module.load(), nullptr);
    EXPECT_TRUE(module.error().starts_with("cannot open quaylight-pages.so beside "))
        << module.error();
}

}  // namespace
}  // namespace quaylight::linux_shell
