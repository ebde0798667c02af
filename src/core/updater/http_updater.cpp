#include "updater/http_updater.hpp"

#include "config.hpp"
#include "http.hpp"
#include "updater/bundle_install.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace quaylight::updater {
namespace {

bool has_scheme(std::string_view url, std::string_view scheme) {
    if (url.size() <= scheme.size() + 3 || !url.starts_with(scheme) ||
        url.substr(scheme.size(), 3) != "://")
        return false;
    return url.find_first_of(" \t\r\n", 0) == std::string_view::npos;
}

std::expected<void, std::string> check_url(std::string_view url, bool allow_plain_http,
                                           std::string_view what) {
    if (has_scheme(url, "https") || (allow_plain_http && has_scheme(url, "http"))) return {};
    return std::unexpected(std::string(what) + " is not an https address: " + std::string(url));
}

std::string status_text(const http::Response& response) {
    std::string text = std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    return text;
}

class HttpUpdater : public Updater, public std::enable_shared_from_this<HttpUpdater> {
  public:
    HttpUpdater(UpdaterSettings settings, PublicKey key, SemVer current)
        : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

    void check(std::function<void(CheckResult)> done) override {
        engine().send({.method = "GET",
                       .url = settings_.endpoint,
                       .headers = {{"Accept", "application/json"}}},
                      [self = shared_from_this(), done = std::move(done)](http::Result result) {
                          done(self->read_check_answer(std::move(result)));
                      });
    }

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
                          if (response.status < 200 || response.status > 299)
                              return done(std::unexpected("the package download failed: " +
                                                          status_text(response)));
                          if (response.body_error)
                              return done(std::unexpected("the package download broke off: " +
                                                          *response.body_error));
                          done(std::move(response.body));
                      });
    }

    std::expected<void, std::string> install(const Update& update,
                                             const std::string& package) override {
        if (auto ok = check_url(update.url, settings_.allow_plain_http, "the package address"); !ok)
            return ok;
        auto signature = parse_signature(update.signature);
        if (!signature) return std::unexpected(signature.error());
        if (auto ok = verify(key_, *signature, package); !ok) return ok;
        std::filesystem::path target = settings_.install_dir;
        if (target.empty()) {
            auto found = installed_bundle_dir();
            if (!found) return std::unexpected(found.error());
            target = *found;
        }
        return install_bundle(package, target);
    }

  private:
    CheckResult read_check_answer(http::Result result) const {
        if (!result) return std::unexpected(result.error().message);
        const auto& response = *result;
        if (response.status == 204) return std::nullopt;
        if (response.status < 200 || response.status > 299)
            return std::unexpected("the update server answered " + status_text(response));
        if (response.body_error) return std::unexpected(*response.body_error);
        auto update = read_manifest(response.body, settings_.platform_key);
        if (!update) return std::unexpected(update.error());
        if (auto ok = check_url(update->url, settings_.allow_plain_http, "the package address");
            !ok)
            return std::unexpected(ok.error());
        if (compare_precedence(*parse_semver(update->version), current_) <= 0) return std::nullopt;
        return *update;
    }

    http::Engine& engine() { return settings_.engine ? *settings_.engine : http::Engine::shared(); }

    UpdaterSettings settings_;
    PublicKey key_;
    SemVer current_;
};

}  // namespace

UpdaterSettings default_updater_settings() {
    UpdaterSettings settings;
    settings.endpoint = config::update_endpoint;
    settings.pubkey = config::update_pubkey;
    settings.current_version = config::version;
    return settings;
}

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
    if (!current)
        return std::unexpected("the running version " +
                               current.error().substr(current.error().find('"')));
    if (settings.platform_key.empty()) settings.platform_key = current_platform_key();
    return std::make_shared<HttpUpdater>(std::move(settings), *key, std::move(*current));
}

}  // namespace quaylight::updater
