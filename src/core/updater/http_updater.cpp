/*
 * Asks an update server for a manifest, fetches the package it names and installs it once the
 * signature has been verified. make_updater builds the updater only from a usable endpoint, key
 * and running version, so the methods work with parsed values. A caller passes the Update from
 * check on to download, and then to install together with the downloaded bytes. check and download
 * answer through callbacks, while install does its work on the calling thread. It repeats the
 * address and signature checks instead of relying on download.
 */
#include "updater/http_updater.hpp"

#include "base/http.hpp"
#include "config.hpp"
#include "updater/bundle_install.hpp"
#include "updater/bundle_layout.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace quaylight::updater {
namespace {

// Wants at least one character after the "://", so for https nine or more in all. The comparison
// is case-sensitive, and http does not match an https address because "://" must follow directly.
bool has_scheme(std::string_view url, std::string_view scheme) {
    if (url.size() <= scheme.size() + 3 || !url.starts_with(scheme) ||
        url.substr(scheme.size(), 3) != "://")
        return false;
    // A blank, tab or line break anywhere refuses the address.
    return url.find_first_of(" \t\r\n", 0) == std::string_view::npos;
}

std::expected<void, std::string> check_url(std::string_view url, bool allow_plain_http,
                                           std::string_view what) {
    if (has_scheme(url, "https") || (allow_plain_http && has_scheme(url, "http"))) return {};
    return std::unexpected(std::string(what) + " is not an https address: " + std::string(url));
}

// Gives "404 Not Found", or just "404" when the response has no reason text.
std::string status_text(const http::Response& response) {
    std::string text = std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    return text;
}

CheckResult outcome(CheckResult::Kind kind, Update update, std::string reason) {
    CheckResult result;
    result.kind = kind;
    result.update = std::move(update);
    result.reason = std::move(reason);
    return result;
}

// Has to be owned by a shared_ptr, as make_updater arranges: check puts shared_from_this into its
// callback, which keeps the updater alive until the answer has been handled.
class HttpUpdater : public Updater, public std::enable_shared_from_this<HttpUpdater> {
  public:
    HttpUpdater(UpdaterSettings settings, PublicKey key, SemVer current)
        : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

    // done may run before this returns, when a newer version is already installed; otherwise the
    // engine's callback runs it.
    void check(std::function<void(CheckAnswer)> done) override {
        // The installed bundle first: a newer version already in place needs no download, and
        // a copy that cannot be replaced must not fetch a package it cannot install.
        std::optional<CheckResult> blocked;
        // An empty folder must be caught first, or the marker paths below would be looked up
        // relative to the working directory. A waiting restart comes before the system package
        // test, since the package manager may have installed the newer version.
        if (settings_.install_dir.empty()) {
            blocked = outcome(CheckResult::Kind::ManagedElsewhere, {},
                              "it does not run from an installed bundle");
        } else if (auto waiting = awaiting_restart()) {
            return done(std::move(*waiting));
        } else if (installed_marker(system_package_marker_path)) {
            blocked = outcome(CheckResult::Kind::SystemPackage, {}, "");
        } else if (auto installable = check_installable(settings_.install_dir, platform(), files());
                   !installable) {
            // The two blocker kinds map to result kinds of the same names, and the reason is
            // passed on unchanged.
            blocked = outcome(installable.error().kind == InstallBlocker::Kind::Unwritable
                                  ? CheckResult::Kind::Unwritable
                                  : CheckResult::Kind::ManagedElsewhere,
                              {}, installable.error().reason);
        }
        engine().send({.method = "GET",
                       .url = settings_.endpoint,
                       .headers = {{"Accept", "application/json"}}},
                      [self = shared_from_this(), blocked = std::move(blocked),
                       done = std::move(done)](http::Result result) {
                          done(self->read_check_answer(std::move(result), blocked));
                      });
    }

    // Hands over the bytes unverified; install checks them against the signature. The callback
    // captures only done, so it does not need the updater to stay alive.
    void download(const Update& update, std::function<void(DownloadResult)> done) override {
        if (auto ok = check_url(update.url, settings_.allow_plain_http, "the package address"); !ok)
            return done(std::unexpected(ok.error()));
        // A signature that cannot be read fails before anything is downloaded.
        if (auto signature = parse_signature(update.signature); !signature)
            return done(std::unexpected(signature.error()));
        engine().send({.method = "GET",
                       .url = update.url,
                       .headers = {{"Accept", "application/octet-stream"}},
                       .body_policy = http::BodyPolicy::OnlySuccess},
                      [done = std::move(done)](http::Result result) -> void {
                          if (!result) return done(std::unexpected(result.error().message));
                          auto& response = *result;
                          // A redirect status that reaches this point, such as 302, counts as a
                          // failure too.
                          if (response.status < 200 || response.status > 299)
                              return done(std::unexpected("the package download failed: " +
                                                          status_text(response)));
                          // The status can be good and the body still incomplete; a partial
                          // package must not be delivered as a success.
                          if (response.body_error)
                              return done(std::unexpected("the package download broke off: " +
                                                          *response.body_error));
                          done(std::move(response.body));
                      });
    }

    // Goes from the signature over the bytes, to what the signature says was signed, to the disk.
    // Until install_bundle is called, a failure has changed nothing.
    std::expected<void, std::string> install(const Update& update,
                                             const std::string& package) override {
        if (auto ok = check_url(update.url, settings_.allow_plain_http, "the package address"); !ok)
            return ok;
        auto signature = parse_signature(update.signature);
        if (!signature) return std::unexpected(signature.error());
        if (auto ok = verify(key_, *signature, package); !ok) return ok;
        // The signature vouches for the trusted comment, which names what was signed: a
        // manifest cannot pass off an older or foreign package as the offered release.
        auto signed_as = read_signed_release(signature->trusted_comment);
        if (!signed_as) return std::unexpected(signed_as.error());
        // Built from this program, this platform and the offered version. The signed release is
        // compared with it here and the package's own marker in install_bundle, so all must agree:
        // an offer of 0.4.0 signed as 0.3.0 ends below.
        const BundleMarker expected{std::string(bundle_program), platform(), update.version};
        if (signed_as->program != expected.program)
            return std::unexpected("the package is signed as " + signed_as->program + ", not as " +
                                   expected.program);
        if (signed_as->platform != expected.platform)
            return std::unexpected("the package is signed for " + signed_as->platform +
                                   ", not for " + expected.platform);
        if (signed_as->version != expected.version)
            return std::unexpected("the package is signed as version " + signed_as->version +
                                   ", but the update server offers it as version " +
                                   expected.version);
        if (settings_.install_dir.empty())
            return std::unexpected(std::string("this copy does not run from an installed bundle"));
        return install_bundle(package, settings_.install_dir, expected, files());
    }

  private:
    // `blocked` is what the local checks found when this copy cannot take the update; it is
    // reported only when the manifest offers a newer version.
    CheckAnswer read_check_answer(http::Result result,
                                  const std::optional<CheckResult>& blocked) const {
        if (!result) return std::unexpected(result.error().message);
        const auto& response = *result;
        // Handled before the general success range, which includes 204 but goes on to read a
        // manifest from the body. The default result is the same one an offer that is not newer
        // gets.
        if (response.status == 204) return CheckResult{};
        if (response.status < 200 || response.status > 299)
            return std::unexpected("the update server answered " + status_text(response));
        if (response.body_error) return std::unexpected(*response.body_error);
        auto update = read_manifest(response.body, settings_.platform_key);
        if (!update) return std::unexpected(update.error());
        if (auto ok = check_url(update->url, settings_.allow_plain_http, "the package address");
            !ok)
            return std::unexpected(ok.error());
        // Equal precedence is not an update: with 0.3.0 running, offers of 0.3.0 and 0.2.9 both
        // end here and only something like 0.3.1 goes on.
        if (compare_precedence(*parse_semver(update->version), current_) <= 0) return CheckResult{};
        if (blocked) {
            // Only the version is filled in. The address and signature stay empty, so a blocked
            // result tells the user what exists without offering a download.
            CheckResult found = *blocked;
            found.update.version = update->version;
            return found;
        }
        return outcome(CheckResult::Kind::Available, *update, "");
    }

    const std::string& platform() const { return settings_.platform_key; }
    // Settings without file operations of their own use the shared real ones; engine() falls back
    // in the same way.
    InstallFiles& files() { return settings_.files ? *settings_.files : real_install_files(); }

    // The marker at marker_path when it names this program and platform.
    std::optional<BundleMarker> installed_marker(std::string_view marker_path) const {
        // A missing or unreadable marker and one for another program or platform look the same to
        // the callers: no marker.
        auto marker = read_marker(settings_.install_dir, marker_path);
        if (!marker || marker->program != bundle_program || marker->platform != platform())
            return std::nullopt;
        return *marker;
    }

    // A marked bundle or system package of a newer version than the running one is in place:
    // an update by this program, by another copy of it, or by the package manager.
    std::optional<CheckResult> awaiting_restart() const {
        // The bundle's own marker wins, and the system package's is read only when there is none.
        // With 0.3.0 running, a marker of 0.3.1 means a restart is due; 0.3.0, or a version that
        // does not parse, lets the check go on.
        auto marker = installed_marker(bundle_marker_path);
        if (!marker) marker = installed_marker(system_package_marker_path);
        if (!marker) return std::nullopt;
        auto version = parse_semver(marker->version);
        if (!version || compare_precedence(*version, current_) <= 0) return std::nullopt;
        Update installed;
        installed.version = marker->version;
        return outcome(CheckResult::Kind::AwaitingRestart, installed, "");
    }

    http::Engine& engine() { return settings_.engine ? *settings_.engine : http::Engine::shared(); }

    UpdaterSettings settings_;
    PublicKey key_;
    SemVer current_;
};

}  // namespace

// The folder is empty for an executable outside a bin folder; check then reports ManagedElsewhere
// for a newer offer, and install refuses.
UpdaterSettings default_updater_settings(const std::filesystem::path& executable) {
    UpdaterSettings settings;
    settings.install_dir = bundle_of_executable(executable);
    settings.endpoint = config::update_endpoint;
    settings.pubkey = config::update_pubkey;
    settings.current_version = config::version;
    return settings;
}

// Returns the error of the first setting that cannot be used, so a misconfigured updater is never
// created and no request is sent.
std::expected<std::shared_ptr<Updater>, std::string> make_updater(UpdaterSettings settings) {
    if (settings.endpoint.empty())
        return std::unexpected(std::string("no update endpoint is configured"));
    if (auto ok = check_url(settings.endpoint, settings.allow_plain_http, "the update endpoint");
        !ok)
        return std::unexpected(ok.error());
    if (settings.pubkey.empty())
        return std::unexpected(std::string("no update public key is configured"));
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = parse_semver(settings.current_version);
    // Keeps the parser's message from its first quotation mark on and puts a new beginning before
    // it. The message must contain such a mark, as substr throws for a position past the end.
    if (!current)
        return std::unexpected("the running version " +
                               current.error().substr(current.error().find('"')));
    // Filled in before the settings are moved into the updater, because the key selects the
    // manifest entry and is also compared with the markers and the signed release.
    if (settings.platform_key.empty()) settings.platform_key = current_platform_key();
    return std::make_shared<HttpUpdater>(std::move(settings), *key, std::move(*current));
}

}  // namespace quaylight::updater
