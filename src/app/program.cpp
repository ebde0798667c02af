#include "program.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "autostart.hpp"
#include "base/atomic_file.hpp"
#include "base/http.hpp"
#include "base/paths.hpp"
#include "base/preferences_store.hpp"
#include "base/runtime.hpp"
#include "config.hpp"
#include "desktop_presence.hpp"
#include "follow/forge_source.hpp"
#include "forge/mock.hpp"
#include "linux_app.hpp"
#include "main_thread.hpp"
#include "secret_service.hpp"
#include "shell_context.hpp"
#include "startup_options.hpp"
#include "state.hpp"
#include "token.hpp"
#include "tray.hpp"
#include "update_check.hpp"
#include "updater/http_updater.hpp"
#include "watch_setup.hpp"

namespace quaylight {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t context_stack_bytes = std::size_t{8} * 1024 * 1024;
// The tray's icon names, one per look.
constexpr const char* tray_idle_icon = "quaylight-tray-symbolic";
constexpr const char* tray_deploying_icon = "quaylight-tray-deploying-symbolic";
constexpr const char* tray_failed_icon = "quaylight-tray-failed-symbolic";

// GTK probes OpenGL when it opens the display (~130 ms and ~35 MB); the shell draws nothing
// with GL, so the probe is switched off for this process only: the variable is removed again
// before any child process (web process, mail client) is started.
bool open_display() {
    // The name tray hosts and dialogs show for the program.
    g_set_application_name(std::string(config::product_name).c_str());
    // The windows' application id (Wayland's app_id, X11's WM_CLASS instance) is the desktop
    // entry's name, so the desktop shows them under the entry's name and icon; X11's WM_CLASS
    // class stays the product name.
    g_set_prgname(std::string(config::identifier).c_str());
    gdk_set_program_class(std::string(config::product_name).c_str());
    const bool user_choice = g_getenv("GDK_GL") != nullptr;
    if (!user_choice) g_setenv("GDK_GL", "disable", TRUE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (!user_choice) g_unsetenv("GDK_GL");
    // The pages are small and drawn without hardware acceleration; WebKit's DMA-BUF renderer
    // would still load a GL stack into the program and the web process on the first window.
    if (!g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    return opened;
}

// The tray host finds the symbolic glyphs by name in this folder and draws them in the panel's
// text colour. A file is rewritten only when its content differs. The data folder is made
// private before anything is put into it.
std::filesystem::path install_tray_glyphs(const linux_shell::TrayGlyphs& glyphs) {
    const auto folder = StoreRegistry::default_directory() / "icons";
    for (const auto& [name, svg] :
         {std::pair{tray_idle_icon, glyphs.idle}, std::pair{tray_deploying_icon, glyphs.deploying},
          std::pair{tray_failed_icon, glyphs.failed}}) {
        const auto file = folder / (std::string(name) + ".svg");
        std::ifstream current(file, std::ios::binary);
        const std::string existing((std::istreambuf_iterator<char>(current)),
                                   std::istreambuf_iterator<char>());
        if (existing != svg && ensure_private_directory(folder))
            (void)write_file_atomically(file, svg);
    }
    return folder;
}

// Called once on the main thread when the event loop is ready: stored preferences, the first
// tray menu and its handler, the login item, and the quiet update check 5 s later.
// Mock mode tries the whole flow with two accounts: the mock's own and a client's.
void add_mock_accounts(AppState& state) {
    for (const char* key : {MockState::first_account, "a2"}) {
        if (state.find_account(key)) continue;
        AccountEntry account{.key = key};
        account.own_token_item = key != std::string(MockState::first_account);
        state.add_account(std::move(account), std::string());
    }
}

std::expected<void, std::string> setup(AppHandle& app, const linux_shell::LoginItem& login_item) {
    load_stored_prefs(app, app.state());
    if (app.state().account().is_mock()) add_mock_accounts(app.state());
    // The further accounts' tokens are read off the main thread (each read is a call into the
    // Secret Service); the first account's was read before the display opened.
    app.runtime().spawn([&app] { keychain::read_stored_tokens(app); });
    if (auto tray_ready = tray::setup_tray(app); !tray_ready)
        return std::unexpected(tray_ready.error());
    // Only with the watch switched on does the program ask Forge anything at start.
    update_watch(app);
    // Registered again at every start, so a login item removed outside the program comes back.
    if (auto enabled = login_item.is_enabled(); !enabled || !*enabled) (void)login_item.enable();
    app.runtime().spawn_after(5s, [&app] { check_for_update(app, true); });
    return {};
}

// Shown with the Settings window when the desktop has no tray host.
constexpr const char* no_tray_title = "No Tray Icon";
constexpr const char* no_tray_message =
    "Your desktop does not show tray icons, so Quaylight has opened its Settings window "
    "instead. To come back here later, start Quaylight again from the application list.\n\n"
    "On GNOME, install the \"AppIndicator and KStatusNotifierItem Support\" extension "
    "(package gnome-shell-extension-appindicator): the Quaylight icon then appears in the top "
    "bar without a restart.";
// How long a tray host may take to appear after this program starts with the session.
constexpr unsigned tray_host_grace_ms = 3000;

struct SetupCall {
    AppHandle* app;
    const linux_shell::LoginItem* login_item;
    bool failed = false;
};

gboolean run_setup(gpointer data) {
    auto* call = static_cast<SetupCall*>(data);
    if (auto done = setup(*call->app, *call->login_item); !done) {
        std::fprintf(stderr, "error while running Quaylight: %s\n", done.error().c_str());
        call->failed = true;
        gtk_main_quit();
    }
    return G_SOURCE_REMOVE;
}

gboolean on_terminate(gpointer app) {
    static_cast<AppHandle*>(app)->exit(0);
    return G_SOURCE_CONTINUE;
}

// After "Restart Now": the process has ended its work in order; the program now in the
// bundle takes over the same process (and so the same place in the session).
void start_again(const std::filesystem::path& executable) {
    const std::string path = executable.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    execv(path.c_str(), argv);
    std::fprintf(stderr, "Quaylight: could not start %s again: %s\n", path.c_str(),
                 std::strerror(errno));
}

int run_application() {
    const auto options = linux_shell::read_startup_options();
    if (options.early_exit) {
        std::fputs(options.early_exit->text.c_str(),
                   options.early_exit->code == 0 ? stdout : stderr);
        return options.early_exit->code;
    }
    // The program's own file, read once before anything (an update) can replace it: after an
    // update swaps the bundle, /proc/self/exe names the old copy's new place. The updater's
    // target folder, the page module and a restart all start from this path.
    const auto executable = paths::executable_path();

    linux_shell::mark_main_thread();
    // Before anything is read or written: a second start only hands over to the first, which
    // opens Settings, and ends.
    linux_shell::SingleInstance instance;
    if (instance.claim() == linux_shell::SingleInstance::Role::HandedOver) return 0;
    // The one secret-store read comes before GTK starts: GTK's own session-bus users connect
    // asynchronously, and GLib mishandles a synchronous first connection racing with them
    // (the tray menu was then never exported).
    linux_shell::SecretServiceStore secrets;
    std::optional<std::string> token = secrets.get_token();

    if (!open_display()) {
        std::fprintf(stderr, "error while running Quaylight: cannot open the display\n");
        return 1;
    }

    Runtime runtime;
    StoreRegistry stores(StoreRegistry::default_directory(), &runtime);
    auto make_updater = [settings = updater::default_updater_settings(executable)] {
        return updater::make_updater(settings);
    };
    const auto login_item = linux_shell::LoginItem::for_this_program();

    const ForgeAccount account =
        options.mock ? ForgeAccount::mock(options.api_url) : ForgeAccount::at(options.api_url);
    AppState state(account, std::move(token));
    MockState mock;
    // Follows the deployments the program started, window or no window, until quit.
    auto monitors = follow::forge_monitors(account, runtime, mock);

    std::expected<linux_shell::ShellContext, std::string> context =
        std::unexpected(std::string("not built"));
    auto built = linux_shell::run_on_thread_with_stack(
        context_stack_bytes, [&] { context = linux_shell::build_shell_context(); });
    if (!built) context = std::unexpected(built.error());
    if (!context) {
        std::fprintf(stderr, "Quaylight: the application context could not be built: %s\n",
                     context.error().c_str());
        return 101;
    }

    linux_shell::LinuxApp app({state, mock, runtime, *monitors, secrets, stores,
                               std::move(make_updater), *context, options.automation, executable});
    app.start_shell(install_tray_glyphs(context->tray_glyphs),
                    {tray_idle_icon, tray_deploying_icon, tray_failed_icon});

    SetupCall call{&app, &login_item};
    g_idle_add_full(G_PRIORITY_HIGH, run_setup, &call, nullptr);
    g_unix_signal_add(SIGTERM, on_terminate, &app);
    g_unix_signal_add(SIGINT, on_terminate, &app);

    // A start handed over by a later launch, and a desktop without a tray host, both open
    // Settings: the program is never running without a way to reach it.
    instance.on_activate([&app](std::string activation_token) {
        app.with_activation_token(std::move(activation_token),
                                  [&app] { tray::handle_menu_event(app, "open-settings"); });
    });
    linux_shell::TrayHostWatch tray_host(tray_host_grace_ms, [&app] {
        tray::handle_menu_event(app, "open-settings");
        app.show_dialog(no_tray_title, no_tray_message);
    });
    // A keyring locked at start (automatic login) is unlocked later: the token is read again
    // then, on a worker, as the read is a blocking call into the service.
    std::atomic<bool> rereading = false;
    linux_shell::SecretServiceWatch keyring([&] {
        const auto accounts = state.accounts();
        const bool all_held =
            !accounts.empty() && std::ranges::all_of(accounts, [&](const auto& a) {
                return state.token_of(a.key).has_value();
            });
        if (all_held || rereading.exchange(true)) return;
        runtime.spawn([&] {
            keychain::read_stored_tokens(app);
            rereading = false;
        });
    });

    gtk_main();

    app.stop_shell();
    // Quit ends the process at once whatever is in flight: the engine drops its requests
    // first, so no worker is left waiting on the network when the workers are joined; the
    // preferences are written last, after every worker that could change them has ended.
    monitors->stop_all();
    http::Engine::shared().shutdown();
    runtime.shutdown();
    stores.flush_all();
    if (!call.failed && app.restart_requested() && !executable.empty()) start_again(executable);
    return call.failed ? 1 : app.exit_code();
}

}  // namespace

void run() {
    std::exit(run_application());
}

}  // namespace quaylight
