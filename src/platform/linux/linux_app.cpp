#include "linux_app.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "config.hpp"
#include "dialogs.hpp"
#include "main_thread.hpp"
#include "preferences_store.hpp"
#include "tray_indicator.hpp"
#include "windows.hpp"

namespace quaylight::linux_shell {

LinuxApp::LinuxApp(LinuxAppParts parts) : parts_(std::move(parts)) {
    windows_ = std::make_unique<PageWindows>(
        parts_.context.window_icon, parts_.automation,
        [this](std::string command, nlohmann::json args, commands::ReplyCallback reply) {
            commands::dispatch(*this, command, args, std::move(reply));
        });
}

LinuxApp::~LinuxApp() = default;

void LinuxApp::start_shell(const std::filesystem::path& icon_theme_dir, const std::string& icon_name) {
    tray_ = std::make_unique<TrayIndicator>(std::string(config::tray_id), icon_theme_dir, icon_name);
    tray_id_ = tray_->id();
    if (parts_.automation) windows_->prepare_web_context();
}

void LinuxApp::stop_shell() {
    windows_->close_all();
    tray_.reset();
}

int LinuxApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::expected<void, std::string> LinuxApp::on_main(std::function<std::expected<void, std::string>()> work) {
    if (on_main_thread()) return work();
    run_on_main([work = std::move(work)] { (void)work(); });
    return {};
}

bool LinuxApp::has_tray(std::string_view tray_id) { return !tray_id_.empty() && tray_id == tray_id_; }

std::expected<void, std::string> LinuxApp::set_tray_menu(std::string_view tray_id, menu::Menu menu) {
    if (!has_tray(tray_id)) return std::unexpected("no tray icon " + std::string(tray_id));
    return on_main([this, menu = std::move(menu)]() -> std::expected<void, std::string> {
        if (tray_) tray_->set_menu(menu);
        return {};
    });
}

void LinuxApp::on_menu_event(std::string_view tray_id, std::function<void(std::string id)> handler) {
    if (!has_tray(tray_id)) return;
    (void)on_main([this, handler = std::move(handler)]() -> std::expected<void, std::string> {
        if (tray_) tray_->set_handler(handler);
        return {};
    });
}

bool LinuxApp::has_window(std::string_view label) { return windows_->has(label); }

std::expected<void, std::string> LinuxApp::show_window(std::string_view label) {
    return on_main([this, label = std::string(label)] { return windows_->show(label); });
}

std::expected<void, std::string> LinuxApp::focus_window(std::string_view label) {
    return on_main([this, label = std::string(label)] { return windows_->focus(label); });
}

std::expected<void, std::string> LinuxApp::create_window(WindowSpec spec) {
    return on_main([this, spec = std::move(spec)] { return windows_->create(spec); });
}

std::expected<void, std::string> LinuxApp::emit(std::string_view event, nlohmann::json payload) {
    return on_main([this, event = std::string(event), payload = std::move(payload)]()
                       -> std::expected<void, std::string> {
        windows_->emit(event, payload);
        return {};
    });
}

void LinuxApp::exit(int code) {
    run_on_main([this, code] {
        {
            std::lock_guard lock(mutex_);
            if (exiting_) return;
            exiting_ = true;
            exit_code_ = code;
        }
        parts_.stores.flush_all();
        gtk_main_quit();
    });
}

void LinuxApp::open_url(std::string url) {
    run_on_main([url = std::move(url)] {
        // Not waited for; a missing handler simply shows nothing.
        g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
    });
}

void LinuxApp::show_dialog(std::string title, std::string message) {
    run_on_main([title = std::move(title), message = std::move(message)] {
        show_message_dialog(title, message);
    });
}

std::shared_ptr<PreferencesStore> LinuxApp::open_store(std::string_view file_name) {
    return parts_.stores.open(file_name);
}

std::expected<std::shared_ptr<updater::Updater>, std::string> LinuxApp::updater() {
    std::lock_guard lock(mutex_);
    // The settings never change while the program runs, so one updater serves every check.
    if (updater_) return updater_;
    auto made = updater::make_updater(parts_.updater_settings);
    if (!made) return std::unexpected(made.error());
    updater_ = *made;
    return updater_;
}

}  // namespace quaylight::linux_shell
