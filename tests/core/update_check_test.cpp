/*
 * Drives check_for_update end to end against a local fake HTTP server, real bundle folders in a
 * temporary directory and archives signed with throw-away minisign keys. The fixture supplies
 * updater settings through a factory, so a test first arranges the server's replies and the folder
 * on disk, then runs a check and compares the recorded dialogs, requests and installed version.
 * Quiet and interactive checks run over the same situations, because they differ in what they may
 * tell the user. Two plain tests outside the fixture cover the quoting of AppleScript dialog text
 * and the settings make_updater refuses.
 */
#include "update_check.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http.hpp"
#include "fake_app.hpp"
#include "fake_server.hpp"
#include "release_kit.hpp"
#include "updater/bundle_install.hpp"
#include "updater/http_updater.hpp"

namespace quaylight {
namespace {

namespace fs = std::filesystem;
using Dialogs = std::vector<std::pair<std::string, std::string>>;
using test::Reply;
using updater::UpdaterSettings;

// Backslashes have to be doubled before quotes are escaped. The input \" becomes \\\" that way;
// with the steps swapped, the backslash added for the quote would itself be doubled, giving \\\\"
// and a quote that ends the string early.
TEST(AppleScriptDialog, EscapesBackslashThenQuote) {
    const std::tuple<const char*, const char*, const char*> rows[] = {
        {"Title", "Plain",
         R"(display dialog "Plain" with title "Title" buttons {"OK"} default button "OK")"},
        {"T", "say \"hi\"",
         R"(display dialog "say \"hi\"" with title "T" buttons {"OK"} default button "OK")"},
        {"T", R"(C:\path)",
         R"(display dialog "C:\\path" with title "T" buttons {"OK"} default button "OK")"},
        {"T", R"(\")",
         R"(display dialog "\\\"" with title "T" buttons {"OK"} default button "OK")"},
        {"a \"b\" \\", "x",
         R"(display dialog "x" with title "a \"b\" \\" buttons {"OK"} default button "OK")"},
        {"T", "line one\nline two",
         "display dialog \"line one\nline two\" with title \"T\" buttons {\"OK\"} default button "
         "\"OK\""},
        {"", "", R"(display dialog "" with title "" buttons {"OK"} default button "OK")"},
    };
    // The line break row expects the newline to pass through unchanged inside the quoted string,
    // and the last row expects empty texts to give empty quoted strings rather than dropped
    // clauses.
    for (auto [title, message, statement] : rows)
        EXPECT_EQ(applescript_dialog_statement(title, message), statement);
}

// Runs one check to its end: the check itself returns before its requests are answered.
void check_and_wait(test::FakeApp& app, bool quiet) {
    // The promise is shared with the callback, so a check that ends after the 60 second wait has
    // given up still finds it alive.
    auto ended = std::make_shared<std::promise<void>>();
    // The callback has to run exactly once: if it never runs, the wait below fails, and a second
    // set_value would throw std::future_error.
    check_for_update(app, quiet, [ended] { ended->set_value(); });
    // A failed ASSERT leaves only this helper, so the calling test carries on with its own
    // expectations.
    ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the update check never ended";
}

// One throw-away signing key for the suite: minisign runs as a child process.
class UpdateCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Static and built once per suite, so the tests share the cost of running minisign. The
        // second key exists to sign packages that the configured public key must refuse.
        key_ = new test::MinisignKey();
        other_key_ = new test::MinisignKey();
    }
    static void TearDownTestSuite() {
        delete key_;
        delete other_key_;
    }

    void SetUp() override {
        // Gives the folder that holds the bundle a known mode, so the outcome does not hang on the
        // mode it was created with.
        fs::permissions(dir_.path(), fs::perms(0755));
        test::write_bundle(bundle_, "0.2.2");
        // Settings are read again at every factory call, so a test can change endpoint_, bundle_
        // or files_ between checks. Copies of this factory given to other FakeApps still point at
        // this fixture and must not be used after it is gone.
        app_.updater_factory = [this] { return updater::make_updater(settings()); };
    }

    // The running version stays 0.2.2 whatever is on disk, as in a process that has not been
    // restarted since an install. The engine and file operations are passed as plain pointers to
    // fixture members.
    UpdaterSettings settings() {
        UpdaterSettings s;
        s.endpoint = endpoint_;
        s.pubkey = key_->pubkey_base64();
        s.current_version = "0.2.2";
        s.install_dir = bundle_;
        s.platform_key = "linux-x86_64";
        // The test addresses are plain http, which make_updater refuses unless this is set.
        s.allow_plain_http = true;
        s.engine = &engine_;
        s.files = &files_;
        return s;
    }

    // Serves a manifest offering version with a package at /releases/quaylight.tar.gz.
    void serve_release(const std::string& version, const std::string& package,
                       const std::string& signature) {
        // nlohmann::json turns a braced list whose items are all pairs starting with a string into
        // an object, which is why the nesting has so many braces. The darwin entry is a decoy: no
        // package is served at its address, so choosing the wrong platform cannot end in an
        // install.
        nlohmann::json manifest = {
            {"version", version},
            {"notes", "Release notes"},
            {"pub_date", "2024-05-01T12:30:00Z"},
            {"platforms",
             {{"darwin-aarch64",
               {{"url", server_.base_url() + "/mac.tar.gz"}, {"signature", "eA=="}}},
              {"linux-x86_64",
               {{"url", server_.base_url() + "/releases/quaylight.tar.gz"},
                {"signature", signature}}}}}};
        // Tests call this repeatedly, and some override one of the routes afterwards, so they
        // depend on the latest reply for a path being the one served.
        server_.route("GET", "/releases/update.json", Reply::json(manifest.dump()));
        server_.route("GET", "/releases/quaylight.tar.gz",
                      Reply::text(package, "application/gzip"));
    }
    // The consistent case: offered version, version inside the bundle and signed version all
    // agree. Tests that need them to disagree call the three-argument form.
    void serve_release(const std::string& version) {
        auto package = test::make_tar_gz(test::bundle_entries(version));
        serve_release(version, package, key_->sign_release(package, version));
    }
    // Paths come in the order the server recorded the requests, with repeats kept, so comparing
    // two results also shows whether anything was fetched in between.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        for (const auto& r : server_.requests()) paths.push_back(r.path);
        return paths;
    }

    static const Dialogs installed_dialogs;

    static test::MinisignKey* key_;
    static test::MinisignKey* other_key_;
    test::TempDir dir_;
    // Members are initialised in declaration order, so dir_ has to stand before bundle_ and
    // server_ before endpoint_.
    fs::path bundle_ = dir_.path() / "quaylight";
    test::FakeServer server_;
    std::string endpoint_ = server_.base_url() + "/releases/update.json";
    http::Engine engine_;
    // Real file operations; a test may declare folders unwritable, which permissions cannot
    // do for root.
    struct Files : updater::InstallFiles {
        // The flag can only take permission away: with read_only false the real check still
        // decides.
        bool writable(const fs::path& dir) override {
            return !read_only && updater::InstallFiles::writable(dir);
        }
        bool read_only = false;
    } files_;
    // Declared last and so destroyed first, while the engine, file operations and server its
    // factory refers to still exist.
    test::FakeApp app_;
};
test::MinisignKey* UpdateCheck::key_ = nullptr;
test::MinisignKey* UpdateCheck::other_key_ = nullptr;
// The full dialog sequence of a successful update from 0.2.2 to 0.3.0. Tests also use the entries
// singly: the first precedes a download that then fails, the second alone is what a later check
// shows while a restart is pending.
const Dialogs UpdateCheck::installed_dialogs = {
    {"Update Available", "Downloading Quaylight v0.3.0..."},
    {"Update Installed",
     "Quaylight v0.3.0 has been installed.\nRestart the app to use the new version."},
};

TEST_F(UpdateCheck, NoUpdateIsReportedOnlyWhenInteractive) {
    const Dialogs latest = {
        {"No Update Available", "Quaylight v0.2.2 is already the latest version."}};
    // None of these counts as newer than 0.2.2. In semantic versioning build metadata does not
    // affect precedence, so 0.2.2+rebuild is equal, and a pre-release such as 0.2.2-rc.1 sorts
    // below its release. The value 204 is no version but selects an empty 204 reply, which must
    // read as no update too.
    for (std::string offered : {"0.2.2", "0.1.9", "0.2.2+rebuild", "0.2.2-rc.1", "204"}) {
        if (offered == "204")
            server_.route("GET", "/releases/update.json", Reply::status_only(204));
        else
            serve_release(offered);
        // Dialogs accumulate in an app, so each round takes a fresh one. Running the quiet check
        // first means the single dialog found after the second check must come from the
        // interactive one.
        test::FakeApp app;
        app.updater_factory = app_.updater_factory;
        check_and_wait(app, true);
        EXPECT_EQ(app.dialogs(), Dialogs{}) << offered;
        check_and_wait(app, false);
        EXPECT_EQ(app.dialogs(), latest) << offered;
    }
    EXPECT_EQ(test::bundle_version(bundle_), "0.2.2");
    auto requests = server_.requests();
    // Without this the loop below would pass on an empty log. The log covers every round, since
    // the server lives as long as the test.
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/releases/update.json") << "no package is fetched without an update";
        EXPECT_EQ(r.header("Accept"), "application/json");
    }
}

TEST_F(UpdateCheck, FailuresBeforeAnUpdateIsFoundAreReportedOnlyWhenInteractive) {
    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string error;  // the text after "Could not check for updates:\n"; empty: any
    };
    // In the row with an empty error the connection itself fails and the wording is left open. The
    // other rows pin the exact text, so a changed message in the updater has to be changed here as
    // well.
    const std::vector<Row> rows = {
        {"unreachable", [&] { endpoint_ = "http://127.0.0.1:1/releases/update.json"; }, ""},
        {"server error",
         [&] { server_.route("GET", "/releases/update.json", Reply::status_only(500)); },
         "the update server answered 500 Internal Server Error"},
        {"not JSON", [&] { server_.route("GET", "/releases/update.json", Reply::text("<html>")); },
         "the update manifest is not a JSON object"},
        {"no entry for this platform",
         [&] {
             server_.route(
                 "GET", "/releases/update.json",
                 Reply::json(
                     R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"));
         },
         "the update manifest has no package for linux-x86_64"},
        {"bad pub_date",
         [&] {
             // This manifest gives url and signature at the top level instead of under platforms.
             // The expected error concerns the date alone, so that form must not be rejected
             // first.
             server_.route(
                 "GET", "/releases/update.json",
                 Reply::json(
                     R"({"version":"0.3.0","pub_date":"May 1st","url":"u","signature":"s"})"));
         },
         "the update manifest's \"pub_date\" \"May 1st\" is not an RFC 3339 time"},
        {"no updater",
         [&] { app_.updater_factory = [] { return std::unexpected(std::string("no endpoint")); }; },
         "no endpoint"},
    };
    // Only endpoint_ is put back between rows. The "no updater" row replaces the factory for good,
    // so it has to stay last; a row added after it would see "no endpoint" instead of its own
    // error.
    const std::string served = endpoint_;
    for (const auto& row : rows) {
        endpoint_ = served;
        row.arrange();
        test::FakeApp app;
        app.updater_factory = app_.updater_factory;
        check_and_wait(app, true);
        EXPECT_EQ(app.dialogs(), Dialogs{}) << row.what;
        check_and_wait(app, false);
        auto dialogs = app.dialogs();
        // One dialog after two checks: the quiet one added nothing and the interactive one
        // reported once. This is an ASSERT because the lines below index the list.
        ASSERT_EQ(dialogs.size(), 1u) << row.what;
        EXPECT_EQ(dialogs[0].first, "Update Error");
        const std::string prefix = "Could not check for updates:\n";
        ASSERT_TRUE(dialogs[0].second.starts_with(prefix)) << dialogs[0].second;
        std::string error = dialogs[0].second.substr(prefix.size());
        // Where no text is given, the error still has to be non-empty and fit on one line.
        if (row.error.empty())
            EXPECT_FALSE(error.empty() || error.find('\n') != std::string::npos)
                << row.what << ": " << error;
        else
            EXPECT_EQ(error, row.error) << row.what;
    }
    EXPECT_EQ(test::bundle_version(bundle_), "0.2.2");
}

TEST_F(UpdateCheck, ANewerVersionIsAnnouncedAndInstalledEvenWhenQuiet) {
    for (bool quiet : {true, false}) {
        // The first pass leaves 0.3.0 on disk. Without this reset the second pass would find an
        // update waiting for a restart and download nothing.
        test::write_bundle(bundle_, "0.2.2");
        serve_release("0.3.0");
        test::FakeApp app;
        app.updater_factory = app_.updater_factory;
        check_and_wait(app, quiet);
        EXPECT_EQ(app.dialogs(), installed_dialogs) << "quiet " << quiet;
        EXPECT_EQ(test::bundle_version(bundle_), "0.3.0");
    }
    auto requests = server_.requests();
    // Two passes with a manifest and a package request each make four, so index 1 is the package
    // request of the first pass.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].path, "/releases/quaylight.tar.gz");
    EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
}

TEST_F(UpdateCheck, ALegacySignatureAlsoInstalls) {
    auto package = test::make_tar_gz(test::bundle_entries("0.3.0"));
    // The last argument asks for the legacy signature form. The platform is spelled out only
    // because it comes before that argument.
    serve_release("0.3.0", package, key_->sign_release(package, "0.3.0", "linux-x86_64", true));
    check_and_wait(app_, true);
    EXPECT_EQ(app_.dialogs(), installed_dialogs);
    EXPECT_EQ(test::bundle_version(bundle_), "0.3.0");
}

TEST_F(UpdateCheck, FailuresAfterAnUpdateIsFoundAreAlwaysReportedAndChangeNothing) {
    const auto package = test::make_tar_gz(test::bundle_entries("0.3.0"));
    const auto signature = key_->sign_release(package, "0.3.0");
    const auto old_package = test::make_tar_gz(test::bundle_entries("0.1.0"));
    auto extra_entries = test::bundle_entries("0.3.0");
    extra_entries.push_back({test::ArchiveEntry::Kind::File, "LICENSE", "MIT", 0644});
    const auto with_license = test::make_tar_gz(extra_entries);
    // Changes the trusted comment but leaves the package and its own signature intact, so only the
    // signature over the comment can reveal it. The searched text is 18 characters long with its
    // newline, so the insertion lands at the start of the comment's value. The leading newline
    // keeps the search from matching inside the "untrusted comment: " line that opens a minisign
    // file.
    auto tampered_comment = [&] {
        std::string file = test::base64_decode(signature);
        auto pos = file.find("\ntrusted comment: ");
        file.insert(pos + 18, "file:other.tar.gz\t");
        return test::base64(file);
    };
    // This archive is signed properly later on, so the refusal has to come from the path check.
    // Relative to the bundle, the entry would land beside it in dir_, where the loop looks for it.
    auto hostile_entries = test::bundle_entries("0.3.0");
    hostile_entries.push_back({test::ArchiveEntry::Kind::File, "../pwned", "x", 0644});
    const auto hostile = test::make_tar_gz(hostile_entries);
    std::string tampered = package;
    // Flips a single bit in the middle, so the length stays the same and only the signature check
    // can tell the packages apart.
    tampered[tampered.size() / 2] ^= 0x40;

    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string error_start;
    };
    // Each row spoils one thing and keeps the rest valid, so the expected message names the check
    // that must stop it. Old contents, for example, appear twice: signed as 0.1.0 they fail
    // against the offered version, signed as 0.3.0 they fail against the marker inside the bundle.
    const std::vector<Row> rows = {
        {"another key",
         [&] { serve_release("0.3.0", package, other_key_->sign_release(package, "0.3.0")); },
         "the package was signed with another key"},
        {"tampered package", [&] { serve_release("0.3.0", tampered, signature); },
         "the package signature does not match the package"},
        {"tampered trusted comment", [&] { serve_release("0.3.0", package, tampered_comment()); },
         "the trusted comment of the package signature has been altered"},
        {"signature not minisign", [&] { serve_release("0.3.0", package, test::base64("hello")); },
         "the package signature is not a minisign signature"},
        {"package missing",
         [&] {
             serve_release("0.3.0", package, signature);
             // Has to follow serve_release, which would otherwise put the good package back on
             // this route.
             server_.route("GET", "/releases/quaylight.tar.gz", Reply::status_only(404));
         },
         "the package download failed: 404"},
        {"broken transfer",
         [&] {
             serve_release("0.3.0", package, signature);
             auto reply = Reply::text(package, "application/gzip");
             reply.fault = test::Fault::CloseMidBody;
             server_.route("GET", "/releases/quaylight.tar.gz", reply);
         },
         "the package download broke off"},
        {"signed hostile archive",
         [&] { serve_release("0.3.0", hostile, key_->sign_release(hostile, "0.3.0")); },
         "the package contains a path leaving the bundle"},
        // An older signed release served as the offered version: a downgrade.
        {"signed as an older version",
         [&] { serve_release("0.3.0", old_package, key_->sign_release(old_package, "0.1.0")); },
         "the package is signed as version 0.1.0, but the update server offers it as version "
         "0.3.0"},
        {"signed for another platform",
         [&] {
             serve_release("0.3.0", package,
                           key_->sign_release(package, "0.3.0", "darwin-aarch64"));
         },
         "the package is signed for darwin-aarch64, not for linux-x86_64"},
        {"signed as another program",
         [&] {
             serve_release("0.3.0", package,
                           key_->sign_release(package, "0.3.0", "linux-x86_64", false, "other"));
         },
         "the package is signed as other, not as quaylight"},
        {"signed without naming the release",
         [&] { serve_release("0.3.0", package, key_->sign(package)); },
         "the package signature does not name the program, version and platform of the "
         "package"},
        {"bundle marker of an older version, signed as the new one",
         [&] { serve_release("0.3.0", old_package, key_->sign_release(old_package, "0.3.0")); },
         "the package's bundle marker says version 0.1.0, but it is signed as version 0.3.0"},
        {"an extra top-level file",
         [&] { serve_release("0.3.0", with_license, key_->sign_release(with_license, "0.3.0")); },
         "the package is not an application bundle: it holds files of other programs "
         "(LICENSE)"},
    };
    for (const auto& row : rows) {
        row.arrange();
        test::FakeApp app;
        app.updater_factory = app_.updater_factory;
        check_and_wait(app, true);
        auto dialogs = app.dialogs();
        // Even a quiet check speaks here: the announcement comes first, then the failure. Both are
        // needed before the entries are indexed below.
        ASSERT_EQ(dialogs.size(), 2u) << row.what;
        EXPECT_EQ(dialogs[0], installed_dialogs[0]) << row.what;
        EXPECT_EQ(dialogs[1].first, "Update Error") << row.what;
        const std::string prefix = "Failed to install update:\n";
        EXPECT_TRUE(dialogs[1].second.starts_with(prefix + row.error_start))
            << row.what << ": " << dialogs[1].second;
        // The bundle is not rewritten between rows, so this also guarantees that the next row
        // starts from 0.2.2.
        EXPECT_EQ(test::bundle_version(bundle_), "0.2.2") << row.what;
        EXPECT_FALSE(fs::exists(dir_.path() / "pwned")) << row.what;
        EXPECT_TRUE(app.dialog_actions().empty()) << row.what << ": no restart offered";
    }
}

TEST_F(UpdateCheck, TwoChecksInstallingAtOnceBothSucceed) {
    serve_release("0.3.0");
    // Two apps stand for two independent checks, but both use the same bundle folder, engine and
    // server, so their installs can meet on disk.
    test::FakeApp startup, menu;
    startup.updater_factory = menu.updater_factory = app_.updater_factory;
    std::thread first([&] { check_and_wait(startup, true); });
    std::thread second([&] { check_and_wait(menu, false); });
    first.join();
    second.join();
    // A check that starts after the other's install finds it waiting for a restart.
    const Dialogs waiting = {installed_dialogs[1]};
    EXPECT_TRUE(startup.dialogs() == installed_dialogs || startup.dialogs() == Dialogs{});
    EXPECT_TRUE(menu.dialogs() == installed_dialogs || menu.dialogs() == waiting);
    // The two lines above also allow a check that came too late to install. This one rules out
    // both of them being late: at least one must have gone through the whole update.
    EXPECT_TRUE(startup.dialogs() == installed_dialogs || menu.dialogs() == installed_dialogs);
    EXPECT_EQ(test::bundle_version(bundle_), "0.3.0");
    std::vector<std::string> left;
    // Listing the parent folder shows that no temporary or replaced copy stays behind; only the
    // lock file may remain beside the bundle. The names are sorted because directory iteration has
    // no fixed order.
    for (const auto& e : fs::directory_iterator(dir_.path()))
        left.push_back(e.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".quaylight.lock", "quaylight"}));
}

// After an install the running program is still the old version; later checks in the same
// process must not fetch the same release again, but say it waits for a restart.
TEST_F(UpdateCheck, ACheckAfterAnInstallSaysTheUpdateWaitsForARestart) {
    serve_release("0.3.0");
    check_and_wait(app_, true);
    ASSERT_EQ(app_.dialogs(), installed_dialogs);
    const auto fetched = requested_paths();
    // One request for the manifest and one for the package.
    ASSERT_EQ(fetched.size(), 2u);

    check_and_wait(app_, true);
    EXPECT_EQ(app_.dialogs(), installed_dialogs) << "the start-up check says nothing more";
    check_and_wait(app_, false);
    auto dialogs = app_.dialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[2], installed_dialogs[1]);
    // The whole list is compared, so even asking for the manifest again would fail: the waiting
    // update has to be recognised from what is already on disk.
    EXPECT_EQ(requested_paths(), fetched) << "nothing is fetched again";
    EXPECT_EQ(test::bundle_version(bundle_), "0.3.0");

    // Each "Update Installed" offers to restart now; declining (doing nothing) changes nothing.
    auto actions = app_.dialog_actions();
    // Three checks ran but only two showed "Update Installed": the one that installed and the
    // later interactive one.
    ASSERT_EQ(actions.size(), 2u);
    for (const auto& action : actions) {
        EXPECT_EQ(action.title, "Update Installed");
        EXPECT_EQ(action.accept_label, "Restart Now");
    }
    EXPECT_EQ(app_.restarts(), 0);
    actions[0].on_accept();
    EXPECT_EQ(app_.restarts(), 1);
    EXPECT_TRUE(app_.exit_codes().empty()) << "restart, not a plain exit";
}

// Writes the marker the system package carries in place of the bundle marker, into a folder
// shared with other programs, as /usr is.
void make_system_package(const fs::path& prefix, const std::string& version) {
    // With the bundle marker gone, only the system package marker identifies the copy. The foreign
    // tool written below would otherwise make it count as a prefix shared with other programs.
    fs::remove(prefix / updater::bundle_marker_path);
    test::write_file(prefix / updater::system_package_marker_path,
                     updater::marker_text({"quaylight", "linux-x86_64", version}));
    test::write_file(prefix / "bin/other-tool", "x");
}

// Another process, make install or the package manager that put a newer version in place
// counts the same.
TEST_F(UpdateCheck, ANewerCopyInstalledElsewhereAlsoWaitsForARestart) {
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"bundle", [&] { test::write_bundle(bundle_, "0.4.0"); }},
        {"system package", [&] { make_system_package(bundle_, "0.4.0"); }},
    };
    for (const auto& [what, arrange] : rows) {
        // The server offers 0.3.0, which is newer than the running 0.2.2 but older than the 0.4.0
        // on disk. The dialog must name 0.4.0, and the empty request log shows that the copy on
        // disk is looked at before the server is asked.
        serve_release("0.3.0");
        arrange();
        test::FakeApp app;
        app.updater_factory = app_.updater_factory;
        check_and_wait(app, false);
        EXPECT_EQ(app.dialogs(), (Dialogs{{"Update Installed",
                                           "Quaylight v0.4.0 has been installed.\nRestart the "
                                           "app to use the new version."}}))
            << what;
        EXPECT_TRUE(server_.requests().empty()) << what;
    }
}

TEST_F(UpdateCheck, ACopyItCannotReplaceDownloadsNothingAndTheStartUpCheckStaysQuiet) {
    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string message;
    };
    // The reason in each message follows from what the row changes. Clearing bundle_ leaves the
    // install folder empty, which is how a program run outside a bundle is represented. The
    // unwritable row names the parent of the bundle, not the bundle itself.
    const std::vector<Row> rows = {
        {"shared prefix", [&] { test::write_file(bundle_ / "bin/other-tool", "x"); },
         "Quaylight v0.3.0 is available.\nThis copy is managed elsewhere (it holds files of "
         "other programs (bin/other-tool)), so it is not updated in place: install the new "
         "release the way this copy was installed."},
        {"no marker", [&] { fs::remove(bundle_ / "share/quaylight/bundle"); },
         "Quaylight v0.3.0 is available.\nThis copy is managed elsewhere (it carries no bundle "
         "marker (share/quaylight/bundle)), so it is not updated in place: install the new "
         "release the way this copy was installed."},
        {"system package", [&] { make_system_package(bundle_, "0.2.2"); },
         "Quaylight v0.3.0 is available.\nThis copy is updated by the system's package manager, "
         "not by Quaylight: install the new release with your software updates (or apt) when it "
         "is offered there."},
        {"build folder", [&] { bundle_.clear(); },
         "Quaylight v0.3.0 is available.\nThis copy is managed elsewhere (it does not run from "
         "an installed bundle), so it is not updated in place: install the new release the way "
         "this copy was installed."},
        {"unwritable", [&] { files_.read_only = true; },
         "Quaylight v0.3.0 is available.\nIt cannot be installed: the folder " +
             dir_.path().string() + " is not writable for this user."},
    };
    const fs::path installed = bundle_;
    for (const auto& row : rows) {
        // Restoring the path has to come first, since one row clears it and the lines below would
        // then work on an empty path. The folder is removed before it is rewritten because rows
        // leave extra files and markers that would decide the next row's outcome.
        bundle_ = installed;
        files_.read_only = false;
        fs::remove_all(bundle_);
        test::write_bundle(bundle_, "0.2.2");
        serve_release("0.3.0");
        row.arrange();
        // Taken after the row's own changes, so the comparison at the end shows only what the
        // checks did. Not even a lock file may appear.
        const std::string before = test::tree_listing(dir_.path());
        test::FakeApp app;
        app.updater_factory = app_.updater_factory;
        check_and_wait(app, true);
        EXPECT_EQ(app.dialogs(), Dialogs{}) << row.what;
        check_and_wait(app, false);
        EXPECT_EQ(app.dialogs(), (Dialogs{{"Update Available", row.message}})) << row.what;
        EXPECT_EQ(test::tree_listing(dir_.path()), before) << row.what;
    }
    for (const auto& path : requested_paths())
        EXPECT_EQ(path, "/releases/update.json") << "no package is downloaded";
}

// A release server that accepts and then says nothing: the checks end with the stall time-out,
// and while they wait no runtime worker is held, so other work still runs.
TEST_F(UpdateCheck, StalledChecksEndAndHoldNoWorker) {
    server_.route("GET", "/releases/update.json", test::Reply::failing(test::Fault::NeverAnswer));
    // Short time-outs let the stall happen within the test. The engine is declared before the app
    // so that it outlives it.
    http::Engine quick({.ca_file = {},
                        .connect_timeout = std::chrono::milliseconds(500),
                        .stall_timeout = std::chrono::seconds(1)});
    test::FakeApp app;
    app.updater_factory = [&] {
        auto s = settings();
        s.engine = &quick;
        return updater::make_updater(s);
    };
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (bool quiet : {false, false, true}) check_for_update(app, quiet, [ended] { ++*ended; });
    // The probe below means something only once all three checks are waiting for an answer, so
    // their requests have to reach the server first.
    ASSERT_TRUE(server_.wait_for_requests(3, std::chrono::seconds(10)));
    std::promise<void> ran;
    app.runtime().spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a pending update check holds a runtime worker";
    // Confirms that at least one check was still pending when the probe ran; had all of them
    // ended, the probe would have shown nothing about held workers.
    EXPECT_LT(ended->load(), 3);

    // Only the two interactive checks report, so two dialogs are awaited although three checks
    // run.
    ASSERT_TRUE(app.wait_for_dialogs(2, std::chrono::seconds(30)));
    for (const auto& [title, message] : app.dialogs()) {
        EXPECT_EQ(title, "Update Error");
        EXPECT_TRUE(
            message.starts_with("Could not check for updates:\nerror sending request for url (" +
                                endpoint_ + "): Operation too slow"))
            << message;
    }
    // The quiet check shows no dialog to wait for, and dialogs alone do not prove that the
    // callbacks have run, so the counter is polled for up to 100 times 100 ms, about 10 seconds.
    // Only after that does the dialog count below prove the quiet check's silence.
    for (int i = 0; i < 100 && ended->load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended->load(), 3);
    EXPECT_EQ(app.dialogs().size(), 2u) << "the quiet check stays silent";
}

TEST(MakeUpdater, RefusesMissingOrMalformedSettings) {
    auto valid = updater::default_updater_settings("/opt/quaylight/bin/quaylight");
    // The install folder is found by going up from the executable past bin:
    // /opt/quaylight/bin/quaylight gives /opt/quaylight.
    EXPECT_EQ(valid.install_dir, fs::path("/opt/quaylight"));
    ASSERT_TRUE(updater::make_updater(valid)) << "the compiled-in settings must be usable";
    struct Row {
        const char* what;
        std::function<void(UpdaterSettings&)> change;
        std::string error_start;
    };
    // Each change is applied to a fresh copy of settings that were just accepted, so the one
    // altered field must be what causes the refusal. Errors are compared by their start, leaving
    // room for details such as the rejected address.
    const std::vector<Row> rows = {
        {"no endpoint", [](auto& s) { s.endpoint.clear(); }, "no update endpoint is configured"},
        {"plain http", [](auto& s) { s.endpoint = "http://127.0.0.1/update.json"; },
         "the update endpoint is not an https address"},
        {"other scheme", [](auto& s) { s.endpoint = "ftp://x/update.json"; },
         "the update endpoint is not an https"},
        {"no scheme", [](auto& s) { s.endpoint = "releases.example/update.json"; },
         "the update endpoint is not an"},
        {"no pubkey", [](auto& s) { s.pubkey.clear(); }, "no update public key is configured"},
        {"bad pubkey", [](auto& s) { s.pubkey = "abcd"; },
         "the update public key is not a minisign public key"},
        {"bad version", [](auto& s) { s.current_version = "v0.2.2"; },
         "the running version \"v0.2.2\" is not a semantic version"},
    };
    for (const auto& row : rows) {
        auto s = valid;
        row.change(s);
        auto made = updater::make_updater(s);
        ASSERT_FALSE(made) << row.what;
        EXPECT_TRUE(made.error().starts_with(row.error_start)) << row.what << ": " << made.error();
    }
    // The same address was refused in the "plain http" row; only the flag makes the difference.
    valid.endpoint = "http://127.0.0.1/update.json";
    valid.allow_plain_http = true;
    EXPECT_TRUE(updater::make_updater(valid));
}

}  // namespace
}  // namespace quaylight
