/*
 * Installs release archives over a bundle in a temporary folder and checks that the install path
 * holds a whole bundle, old or new, however the installation ends. The fixture lays out version
 * 0.2.2 with an empty folder beside it, and each test then feeds install_bundle a package built in
 * memory together with the marker it is expected to carry. Refusals are checked by message and by
 * comparing the folder before and after. Interruptions come from a subclass of InstallFiles that
 * fails or ends the process at a chosen operation, and that second case needs a forked child so
 * the test can outlive it.
 */
#include "updater/bundle_install.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// Fixed rather than taken from the machine, so a darwin-aarch64 bundle counts as foreign wherever
// the tests run.
constexpr std::string_view platform = "linux-x86_64";

// The marker an installation is told to expect. Only the version varies, so a package is refused
// for its program or platform only when the package itself was built to differ.
BundleMarker release(std::string version) {
    return {"quaylight", std::string(platform), std::move(version)};
}

// Runs fn in a child process; its exit status. The child ends with _exit, so a test can stop
// an installation at any point exactly as a kill would.
int in_child(const std::function<int()>& fn) {
    // The child works on a copy of the memory: what it changes in objects such as the operation
    // counter is lost to the parent, which sees only the exit status and the files on disk.
    pid_t pid = fork();
    // Unlike a normal return or exit, _exit runs no destructors and no exit handlers, so the
    // child's copy of the fixture cannot clean up folders the parent is still going to check.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status; -1 lies outside the range 0 to 255 that one
    // can have, so a crash is not mistaken for a result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets its own parent folder holding two siblings: the bundle to be replaced and
// `outside`, the place where a path escaping the bundle would land.
class BundleInstall : public ::testing::Test {
  protected:
    // Version 0.2.2 is the "old" version the checks below look for. `outside` has to start empty,
    // because any entry in it later counts as a write that left the bundle.
    void SetUp() override {
        test::write_bundle(target_, "0.2.2");
        fs::create_directories(outside_);
    }
    // Everything in the parent folder: no staging folder may be left behind.
    std::vector<std::string> parent_listing() const {
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with the fixed lists. Names starting with a dot come first.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }
    // The lock file may remain after an installation and is accepted when it exists; any other
    // extra name makes the comparison fail. Both lists are written in the sorted order that
    // parent_listing returns.
    std::vector<std::string> clean_listing() const {
        if (fs::exists(dir_.path() / ".quaylight.lock"))
            return {".quaylight.lock", "outside", "quaylight"};
        return {"outside", "quaylight"};
    }
    // Checks a refused or failed installation from four sides: the version, the structure of the
    // bundle, nothing written next to it, and no staging folder left over.
    void expect_old_bundle_intact() const {
        EXPECT_EQ(bundle_version(target_), "0.2.2");
        // The version comes from one file and could still read 0.2.2 in a half-replaced tree, so
        // the whole structure is checked as well.
        EXPECT_TRUE(check_bundle(target_, platform)) << "the old bundle is whole";
        EXPECT_TRUE(fs::is_empty(outside_)) << "something was written outside the bundle";
        EXPECT_EQ(parent_listing(), clean_listing());
    }

    // Has to stay the first member: the two paths below are initialized from it, and members are
    // initialized in the order they are declared.
    test::TempDir dir_;
    fs::path target_ = dir_.path() / "quaylight";
    fs::path outside_ = dir_.path() / "outside";
};

// The package's files may sit at the archive root, under "./" or under one named folder; all three
// must install to the same layout.
TEST_F(BundleInstall, ReplacesTheBundleWhateverTheArchiveRootLooksLike) {
    for (std::string prefix : {"", "./", "quaylight-0.3.0/"}) {
        // The prefix lengths 0, 2 and 16 give the versions 0.3.0-0, 0.3.0-2 and 0.3.0-16. Each
        // pass replaces the bundle of the pass before, so a distinct version proves that this very
        // pass installed something.
        std::string version = "0.3.0-" + std::to_string(prefix.size());
        auto entries = bundle_entries(version, prefix);
        // A symbolic link's target is relative to the link's own folder and carries no prefix,
        // while the hard link below names its target from the archive root. The prefix therefore
        // has to come off the hard link's target too, or the copy would not be found.
        entries.push_back({Kind::Symlink, prefix + "share/quaylight/CURRENT", "VERSION", 0777});
        entries.push_back({Kind::Hardlink, prefix + "share/quaylight/VERSION.copy",
                           prefix + "share/quaylight/VERSION"});
        auto result = install_bundle(make_tar_gz(entries), target_, release(version));
        ASSERT_TRUE(result) << "prefix '" << prefix << "': " << result.error();
        EXPECT_EQ(bundle_version(target_), version);
        // Reading through the link proves that it resolves inside the installed bundle, after the
        // staging folder it was unpacked in has gone.
        EXPECT_EQ(test::read_file(target_ / "share/quaylight/CURRENT"), version);
        EXPECT_EQ(test::read_file(target_ / "share/quaylight/VERSION.copy"), version);
        EXPECT_EQ(read_marker(target_), release(version));
        // The installed desktop entry names this installation's path; the package's names
        // wherever the release was built.
        EXPECT_EQ(test::read_file(target_ / "share/applications/com.quaylight.app.desktop"),
                  "[Desktop Entry]\nName=Quaylight installed\n");
        // Permissions are a bit mask, so the owner's execute bit is cut out and compared with
        // none; the other bits are left open.
        auto exe = fs::status(target_ / "bin" / "quaylight");
        EXPECT_NE(exe.permissions() & fs::perms::owner_exec, fs::perms::none);
        EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0755))
            << "the folder keeps its permissions";
        EXPECT_EQ(parent_listing(), clean_listing());
    }
}

// Every row adds its entries to a package that is otherwise good, so the added entries are the
// only reason for a refusal.
TEST_F(BundleInstall, RefusesHostileOrBrokenPackagesAndKeepsTheOldBundle) {
    // An absolute path that still lies in the temporary folder: if it were ever followed, the file
    // would appear in `outside`, where the intactness check finds it, and not somewhere in the
    // real file system.
    const std::string outside_abs = (outside_ / "absolute").string();
    // error_start is compared as a prefix, so a row may leave off the path that ends the message
    // or spell it out where it matters.
    struct Row {
        const char* what;
        std::vector<ArchiveEntry> extra;
        std::string error_start;
    };
    // Links are judged by where they lead, not by their text. In the chained row `a` points to its
    // own folder, share/quaylight. Cancelling `a` against the first ".." in "a/../../.." would end
    // at the bundle's root; following the link instead gives share, then the root, then the folder
    // above it, which is outside. A plain "../../.." from share/quaylight leaves in the same way:
    // two steps reach the root, the third goes beyond. Writing a file through such a link already
    // fails while unpacking.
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
         {{Kind::Symlink, "share/quaylight/etc", "/etc"}},
         "the package contains a symbolic link leaving"},
        {"escaping symlink",
         {{Kind::Symlink, "share/quaylight/up", "../../../outside"}},
         "the package contains a symbolic link leaving"},
        {"write through symlink",
         {{Kind::Symlink, "share/quaylight/up", "../../.."},
          {Kind::File, "share/quaylight/up/outside/pwned", "x"}},
         "could not unpack share/quaylight/up/outside/pwned"},
        {"chained symlinks",
         {{Kind::Symlink, "share/quaylight/a", "."},
          {Kind::Symlink, "share/quaylight/b", "a/../../.."}},
         "the package contains a symbolic link leaving the bundle: share/quaylight/b"},
        {"dangling symlink",
         {{Kind::Symlink, "share/quaylight/gone", "nothing-here"}},
         "the package contains a symbolic link"},
        {"hard link out",
         {{Kind::Hardlink, "share/quaylight/passwd", "../../outside/x"}},
         "the package contains a path leaving"},
        {"absolute hard link",
         {{Kind::Hardlink, "share/quaylight/passwd", "/etc/passwd"}},
         "the package contains an absolute path"},
        {"fifo",
         {{Kind::Fifo, "share/quaylight/pipe", ""}},
         "the package contains a device, fifo or socket: share/quaylight/pipe"},
    };
    // The rows share one target. This works because each must leave version 0.2.2 untouched, which
    // is checked at the end of every pass.
    for (const auto& row : rows) {
        auto entries = bundle_entries("0.3.0");
        entries.insert(entries.end(), row.extra.begin(), row.extra.end());
        auto result = install_bundle(make_tar_gz(entries), target_, release("0.3.0"));
        ASSERT_FALSE(result) << row.what;
        EXPECT_TRUE(result.error().starts_with(row.error_start))
            << row.what << ": " << result.error();
        expect_old_bundle_intact();
    }
}

// The unpacked package must be a bundle of the signed release and nothing else before it may
// be swapped in: an extra file would make every later update refuse the folder.
TEST_F(BundleInstall, RefusesPackagesThatAreNotExactlyTheSignedBundle) {
    // Both helpers take the entries by value, so changing them for one row leaves the lists of the
    // others alone.
    auto with = [](std::vector<ArchiveEntry> entries, std::vector<ArchiveEntry> extra) {
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_tar_gz(entries);
    };
    // The name must match an entry exactly. If it matched none, the package would stay complete,
    // be installed, and fail the row's assertion that it is refused.
    auto without = [](std::vector<ArchiveEntry> entries, std::string_view name) {
        std::erase_if(entries, [&](const ArchiveEntry& e) { return e.name == name; });
        return make_tar_gz(entries);
    };
    auto not_executable = bundle_entries("0.3.0");
    // Index 1 has to be the bin/quaylight entry, since the expected message is about that file;
    // reordering what bundle_entries returns would take the execute bit from another one.
    not_executable[1].mode = 0644;
    auto good = make_tar_gz(bundle_entries("0.3.0"));
    // The two prefixed rows show when a root folder is stripped. With LICENSE inside
    // quaylight-0.3.0/ all entries share that folder, so it is dropped and the message says just
    // LICENSE. With README beside it there is no common root, nothing is dropped, and the marker
    // is not where it is looked for. The archive cut in half is held only to "the package",
    // because the exact message depends on where the damage shows.
    const std::pair<std::string, std::string> rows[] = {
        {with(bundle_entries("0.3.0"), {{Kind::File, "LICENSE", "MIT"}}),
         "the package is not an application bundle: it holds files of other programs (LICENSE)"},
        {with(bundle_entries("0.3.0", "quaylight-0.3.0/"),
              {{Kind::File, "quaylight-0.3.0/LICENSE", "MIT"}}),
         "the package is not an application bundle: it holds files of other programs (LICENSE)"},
        {with(bundle_entries("0.3.0", "quaylight-0.3.0/"), {{Kind::File, "README", "x"}}),
         "the package is not an application bundle: it carries no bundle marker"},
        {with(bundle_entries("0.3.0"), {{Kind::File, "bin/helper", "x", 0755}}),
         "the package is not an application bundle: it holds files of other programs "
         "(bin/helper)"},
        {without(bundle_entries("0.3.0"), "share/quaylight/bundle"),
         "the package is not an application bundle: it carries no bundle marker "
         "(share/quaylight/bundle)"},
        {make_tar_gz(bundle_entries("0.1.0")),
         "the package's bundle marker says version 0.1.0, but it is signed as version 0.3.0"},
        {make_tar_gz(bundle_entries("0.3.0", "", "darwin-aarch64")),
         "the package is a bundle of quaylight for darwin-aarch64, not of quaylight for "
         "linux-x86_64"},
        {make_tar_gz(not_executable),
         "the package is not an application bundle: it holds no executable bin/quaylight"},
        {make_tar_gz({}), "the package archive is empty"},
        {"definitely not an archive", "the package is not a gzip tar archive"},
        {good.substr(0, good.size() / 2), "the package"},
    };
    // The expected message doubles as the name of the row in failure output, as these rows have no
    // description of their own.
    for (const auto& [archive, error] : rows) {
        auto result = install_bundle(archive, target_, release("0.3.0"));
        ASSERT_FALSE(result) << error;
        EXPECT_TRUE(result.error().starts_with(error)) << result.error();
        expect_old_bundle_intact();
    }
}

// Runs install in a child whose user cannot write what root made (as root, permissions do not
// bind); otherwise the folder is made read-only for the call. 0 when the install succeeded.
int install_without_write_access(const fs::path& parent, const std::function<bool()>& install) {
    // The write permission is taken from the folder that holds the target, not from the target:
    // making a staging folder and swapping names both change entries of the parent.
    if (geteuid() != 0) {
        fs::permissions(parent, fs::perms::owner_write, fs::perm_options::remove);
        const bool ok = install();
        // Given back before returning, whether the installation worked or not, so that later steps
        // can change the folder again.
        fs::permissions(parent, fs::perms::owner_write, fs::perm_options::add);
        return ok ? 0 : 1;
    }
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights for the rows that follow.
    return in_child([&] {
        // The group has to go first: once the user id is dropped, the process no longer has the
        // right to change its group. Status 2 keeps a failed drop apart from a refused
        // installation.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
        return install() ? 0 : 1;
    });
}

// Each row builds a different folder and states whether it may be replaced. What decides is the
// marker plus the absence of foreign files, so a shared prefix such as ~/.local is refused even
// when a marked copy of the program lives in it.
TEST(BundleTargets, OnlyAMarkedBundleOfItsOwnIsEverReplaced) {
    // One good package serves every row, so a refusal can come only from the state of the target.
    const std::string package = make_tar_gz(bundle_entries("0.3.0"));
    struct Row {
        const char* what;
        // Receives the path of the target, which does not exist yet, and creates everything in it.
        std::function<void(const fs::path&)> lay_out;
        bool unprivileged;    // the installing user cannot write the folder
        // For the row without write access this is only the start of the reason; the other rows
        // compare it in full.
        std::string refusal;  // empty: replaced
        // The default lets the rows about foreign folders leave the kind out; only the unwritable
        // one has to name its own.
        InstallBlocker::Kind kind = InstallBlocker::Kind::ManagedElsewhere;
    };
    // The starting point of the layouts: most call it first and then add or remove something, so
    // each differs from a good bundle in a known way. The rows capture it by reference, so it must
    // be declared before them.
    auto bundle = [](const fs::path& dir) { test::write_bundle(dir, "0.2.2"); };
    const std::vector<Row> rows = {
        {"marked bundle", bundle, false, ""},
        // `make install PREFIX=~/.local` on an account whose ~/.local held only share/.
        {"~/.local with the program in it",
         [&](const fs::path& dir) {
             bundle(dir);
             fs::remove_all(dir / "share/applications");
             // Several foreign files follow, but the refusal names just this one. The others stand
             // for personal data, which the comparison of the whole tree at the end shows to be
             // untouched.
             test::write_file(dir / "share/.keep", "");
             fs::create_directories(dir / "share/keyrings");
             test::write_file(dir / "share/keyrings/login.keyring", "secret");
             fs::create_directories(dir / "share/Trash/files");
             test::write_file(dir / "share/Trash/files/letter.txt", "dear");
         },
         false, "it holds files of other programs (share/.keep)"},
        {"/usr/local with the program in it",
         [&](const fs::path& dir) {
             bundle(dir);
             // The refusal names this file, not the header or the empty folders created after it.
             test::write_file(dir / "bin/other-tool", "#!/bin/sh\n");
             fs::create_directories(dir / "etc");
             fs::create_directories(dir / "include/curl");
             test::write_file(dir / "include/curl/curl.h", "/* */");
             fs::create_directories(dir / "share/man/man1");
         },
         false, "it holds files of other programs (bin/other-tool)"},
        {"marker but an icon of another program",
         [&](const fs::path& dir) {
             bundle(dir);
             fs::create_directories(dir / "share/icons/hicolor/32x32/apps");
             // An icon bearing the application's own name is accepted in the shared icon folder;
             // only org.other.png beside it leads to the refusal.
             test::write_file(dir / "share/icons/hicolor/32x32/apps/com.quaylight.app.png", "p");
             test::write_file(dir / "share/icons/hicolor/32x32/apps/org.other.png", "p");
         },
         false, "it holds files of other programs (share/icons/hicolor/32x32/apps/org.other.png)"},
        {"marker but a shared folder is a link",
         [&](const fs::path& dir) {
             bundle(dir);
             fs::remove_all(dir / "share/applications");
             // Seen from share/, "../.." is the folder above the bundle. The refusal names the
             // link itself, so it is treated as a foreign entry and not as the shared folder it
             // replaces.
             fs::create_directory_symlink("../..", dir / "share/applications");
         },
         false, "it holds files of other programs (share/applications)"},
        {"bundle without marker",
         [&](const fs::path& dir) {
             bundle(dir);
             fs::remove(dir / "share/quaylight/bundle");
         },
         false, "it carries no bundle marker (share/quaylight/bundle)"},
        {"marker of another platform",
         [&](const fs::path& dir) { test::write_bundle(dir, "0.2.2", "darwin-aarch64"); }, false,
         "its bundle marker names quaylight for darwin-aarch64, not quaylight for linux-x86_64"},
        {"marked bundle in a folder this user cannot write", bundle, true, "the folder ",
         InstallBlocker::Kind::Unwritable},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempDir dir;
        // Lets another user enter and read the folder without being able to write to it, which the
        // row without write access needs when the tests run as root.
        fs::permissions(dir.path(), fs::perms(0755));
        const fs::path target = dir.path() / "prefix";
        row.lay_out(target);
        // Taken before the first check, so that even a file left behind by merely asking whether
        // the folder can be replaced would show.
        const std::string before = test::tree_listing(dir.path());

        auto installable = check_installable(target, platform);
        bool replaced = false;
        if (row.unprivileged) {
            replaced = install_without_write_access(dir.path(), [&] {
                           auto blocked = check_installable(target, platform);
                           return !blocked && blocked.error().kind == row.kind &&
                                  blocked.error().reason.starts_with(row.refusal) &&
                                  install_bundle(package, target, release("0.3.0"));
                       }) == 0;
        } else {
            // An empty refusal and a positive answer have to go together; the assertion stops
            // here, because the error is read next.
            ASSERT_EQ(installable.has_value(), row.refusal.empty());
            if (!installable) {
                EXPECT_EQ(installable.error().kind, row.kind);
                EXPECT_EQ(installable.error().reason, row.refusal);
            }
            // Run even when the check above has said no: the installation must come to the same
            // refusal by itself, with the same reason behind a fixed opening.
            auto result = install_bundle(package, target, release("0.3.0"));
            replaced = result.has_value();
            if (!result) {
                EXPECT_EQ(result.error(),
                          "the installed application cannot be replaced: " + row.refusal);
            }
        }
        if (row.refusal.empty()) {
            EXPECT_TRUE(replaced);
            EXPECT_EQ(bundle_version(target), "0.3.0");
        } else {
            EXPECT_FALSE(replaced);
            EXPECT_EQ(test::tree_listing(dir.path()), before)
                << "the folder and everything beside it are left as they were";
        }
    }
}

// Four installations race for one target. Their order is open, so any of the four versions may end
// up installed, but each must succeed and the final bundle must be whole.
TEST_F(BundleInstall, ConcurrentInstallationsDoNotOverlap) {
    const std::vector<std::string> versions = {"0.3.0", "0.3.1", "0.3.2", "0.3.3"};
    std::vector<std::string> packages;
    for (const auto& v : versions) packages.push_back(make_tar_gz(bundle_entries(v)));
    // Sized before the threads start: each thread writes only its own element and the vector never
    // grows, so no lock is needed here.
    std::vector<std::expected<void, std::string>> results(packages.size());
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop goes on changing it while the threads run.
    // Everything else is captured by reference and outlives the threads, which are joined below.
    for (std::size_t i = 0; i < packages.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = install_bundle(packages[i], target_, release(versions[i])); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();
    EXPECT_NE(std::ranges::find(versions, bundle_version(target_)), versions.end())
        << bundle_version(target_);
    EXPECT_TRUE(check_bundle(target_, platform));
    EXPECT_EQ(parent_listing(), clean_listing());
}

// The lock is a file lock beside the bundle, so another process (here: another open of the
// file, which flock treats alike) holding it makes an installation wait.
TEST_F(BundleInstall, WaitsForTheLockFileBesideTheBundle) {
    auto held = real_install_files().lock(dir_.path() / ".quaylight.lock");
    ASSERT_TRUE(held) << held.error();
    // A default-constructed result of this type would count as success, so it starts as an error
    // and can turn into success only through the installation itself.
    std::expected<void, std::string> result = std::unexpected(std::string("not run"));
    std::thread install([&] {
        result = install_bundle(make_tar_gz(bundle_entries("0.3.0")), target_, release("0.3.0"));
    });
    // Gives the thread time to reach the lock, so that the version is read while the installation
    // is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bundle_version(target_), "0.2.2") << "installed while the lock was held";
    *held = FileLock();
    // The lock has to be given up before this join; in the opposite order the test would wait for
    // the thread and the thread for the test.
    install.join();
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(bundle_version(target_), "0.3.0");
}

// Counts the file operations of an installation and interrupts the one numbered stop_at: it
// fails, or (in a child process) the process ends right there.
class InterruptedFiles : public InstallFiles {
  public:
    // Fail returns an error, so the installation can still clean up after itself. Kill ends the
    // process on the spot and leaves the disk as it was at that moment.
    enum class How { Fail, Kill };
    // stop_at counts from 1. With 0 nothing is interrupted, because the counter is raised before
    // it is compared; such an object only records.
    InterruptedFiles(int stop_at, How how) : stop_at_(stop_at), how_(how) {}
    int calls() const { return calls_; }
    // In order of the calls and including the interrupted one, so the call numbered n is found at
    // index n - 1.
    std::vector<std::string> names;

    // Each override asks interrupt before doing the real work, so an interrupted operation has
    // changed nothing on disk. Here and in make_staging the success value has another type, so the
    // error has to be wrapped anew.
    std::expected<FileLock, std::string> lock(const fs::path& f) override {
        if (auto stop = interrupt("lock"); !stop) return std::unexpected(stop.error());
        return InstallFiles::lock(f);
    }
    std::expected<void, std::string> remove_tree(const fs::path& d) override {
        if (auto stop = interrupt("remove_tree"); !stop) return stop;
        return InstallFiles::remove_tree(d);
    }
    std::expected<fs::path, std::string> make_staging(const fs::path& p,
                                                      const std::string& s) override {
        if (auto stop = interrupt("make_staging"); !stop) return std::unexpected(stop.error());
        return InstallFiles::make_staging(p, s);
    }
    std::expected<void, std::string> unpack(std::string_view a, const fs::path& s) override {
        if (auto stop = interrupt("unpack"); !stop) return stop;
        return InstallFiles::unpack(a, s);
    }
    std::expected<void, std::string> copy_file(const fs::path& f, const fs::path& t) override {
        if (auto stop = interrupt("copy_file"); !stop) return stop;
        return InstallFiles::copy_file(f, t);
    }
    std::expected<void, std::string> set_permissions(const fs::path& d, fs::perms p) override {
        if (auto stop = interrupt("set_permissions"); !stop) return stop;
        return InstallFiles::set_permissions(d, p);
    }
    std::expected<void, std::string> sync_tree(const fs::path& d) override {
        if (auto stop = interrupt("sync_tree"); !stop) return stop;
        return InstallFiles::sync_tree(d);
    }
    // An interruption here means that the swap did not take place: the old bundle must still be at
    // the install path.
    std::expected<void, std::string> exchange(const fs::path& a, const fs::path& b) override {
        if (auto stop = interrupt("exchange"); !stop) return stop;
        return InstallFiles::exchange(a, b);
    }
    std::expected<void, std::string> sync_folder(const fs::path& d) override {
        if (auto stop = interrupt("sync_folder"); !stop) return stop;
        return InstallFiles::sync_folder(d);
    }

  private:
    // Records the call and decides its fate. With stop_at 3, the calls numbered 1 and 2 pass, the
    // third is interrupted, and later ones pass again, which lets the installation's cleanup use
    // the real operations.
    std::expected<void, std::string> interrupt(const char* name) {
        names.emplace_back(name);
        if (++calls_ != stop_at_) return {};
        // Status 0 is the sign that the process ended here; the child returns 1 when the
        // installation runs to its end.
        if (how_ == How::Kill) _exit(0);
        return std::unexpected(std::string("injected failure of ") + name);
    }
    int stop_at_;
    How how_;
    int calls_ = 0;
};

// Runs the same update once for each operation and each kind of interruption, then checks the
// bundle and the recovery by a following installation.
TEST_F(BundleInstall, AnInterruptionAtAnyStepLeavesAWorkingBundle) {
    const std::string package = make_tar_gz(bundle_entries("0.3.0"));
    // A run without interruption yields the list of operations, so a step added to the
    // installation later is covered without touching this test.
    InterruptedFiles counting(0, InterruptedFiles::How::Fail);
    ASSERT_TRUE(install_bundle(package, target_, release("0.3.0"), counting));
    const auto steps = counting.names;
    ASSERT_NE(std::ranges::find(steps, "exchange"), steps.end());
    // Counted from 1 to match stop_at: if "exchange" were found at index 5, exchange_at would be
    // 6.
    const int exchange_at =
        static_cast<int>(std::ranges::find(steps, "exchange") - steps.begin()) + 1;

    for (auto how : {InterruptedFiles::How::Fail, InterruptedFiles::How::Kill}) {
        for (int stop_at = 1; stop_at <= static_cast<int>(steps.size()); ++stop_at) {
            const bool kill = how == InterruptedFiles::How::Kill;
            SCOPED_TRACE((kill ? "killed at " : "failed at ") + steps[stop_at - 1] + " (call " +
                         std::to_string(stop_at) + ")");
            // The round before ended with 0.3.1 installed, and the counting run with 0.3.0, so the
            // old version has to be put back first.
            test::write_bundle(target_, "0.2.2");
            InterruptedFiles files(stop_at, how);
            bool succeeded = false;
            if (kill) {
                // The parent's copy of `files` sees none of the child's calls; the exit status
                // alone tells that the child was stopped inside the installation.
                EXPECT_EQ(in_child([&] {
                              (void)install_bundle(package, target_, release("0.3.0"), files);
                              return 1;  // not reached: the process ends inside
                          }),
                          0);
            } else {
                auto result = install_bundle(package, target_, release("0.3.0"), files);
                succeeded = result.has_value();
                // Once the swap is done the update is in place; what fails later is only the
                // removal of the old copy, left for the next installation.
                EXPECT_EQ(succeeded, stop_at > exchange_at) << (succeeded ? "" : result.error());
            }
            // At every instant the install path holds a whole bundle, old or new.
            auto working = check_bundle(target_, platform);
            ASSERT_TRUE(working) << working.error();
            // Strictly greater, because at exchange_at itself the swap was the interrupted
            // operation and did not happen.
            const bool swapped = stop_at > exchange_at;
            EXPECT_EQ(bundle_version(target_), swapped ? "0.3.0" : "0.2.2");
            // Only a failure before the swap has to leave the parent folder clean at once. A
            // killed process cannot tidy up, and after the swap the old copy may still be lying
            // there.
            if (!kill && !swapped) {
                EXPECT_EQ(parent_listing(), clean_listing());
            }

            // The next installation clears whatever the interrupted one left beside the bundle.
            auto next =
                install_bundle(make_tar_gz(bundle_entries("0.3.1")), target_, release("0.3.1"));
            ASSERT_TRUE(next) << next.error();
            EXPECT_EQ(bundle_version(target_), "0.3.1");
            EXPECT_EQ(parent_listing(), clean_listing());
        }
    }
}

// The first two folders carry this bundle's name and a staging prefix, so they go. The others are
// near misses: "updates-notes" has no dash right after "update", ".other" belongs to another name,
// and the last is a link, not a folder.
TEST_F(BundleInstall, LeftoversOfKilledInstallationsAreRemovedAndNothingElse) {
    fs::create_directories(dir_.path() / ".quaylight.update-Ab12Cd/bin");
    fs::create_directories(dir_.path() / ".quaylight.old-Zz99Yy/bundle");
    fs::create_directories(dir_.path() / ".quaylight.updates-notes");
    fs::create_directories(dir_.path() / ".other.update-Ab12Cd");
    // Points at a real folder, which has to survive too: the expected listing holds both the link
    // and "outside".
    fs::create_directory_symlink(outside_, dir_.path() / ".quaylight.update-link");
    ASSERT_TRUE(install_bundle(make_tar_gz(bundle_entries("0.3.0")), target_, release("0.3.0")));
    EXPECT_EQ(parent_listing(),
              (std::vector<std::string>{".other.update-Ab12Cd", ".quaylight.lock",
                                        ".quaylight.update-link", ".quaylight.updates-notes",
                                        "outside", "quaylight"}));
}

// The folder is recognized by the executable's parent being named bin. In the build tree the
// parent is "app", so there is no bundle to update and the result is an empty path.
TEST(BundleOfExecutable, IsTheFolderAboveBin) {
    EXPECT_EQ(bundle_of_executable("/opt/quaylight/bin/quaylight"), fs::path("/opt/quaylight"));
    EXPECT_EQ(bundle_of_executable("/home/a/src/quaylight/build/src/app/quaylight"), fs::path());
}

}  // namespace
}  // namespace quaylight::updater
