// The page windows: one GTK window with a web view per label, all views in one web process.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app_handle.hpp"
#include "pages/bridge.hpp"
#include "shell_context.hpp"
#include "window_host.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _WebKitAutomationSession WebKitAutomationSession;

namespace quaylight::linux_shell {

// Owns the page windows by label. pages_ is used without a lock, while labels_ repeats its keys
// under a mutex so that has() need not touch the map.
class PageWindows : public WindowHost {
  public:
    // With automation, a WebDriver session may drive the windows and open one of its own.
    PageWindows(RawImage icon, bool automation, WindowHostServices services);
    ~PageWindows() override;
    // Not copyable: signal handlers hold this, and the scheme handler holds the address of
    // services_.
    PageWindows(const PageWindows&) = delete;
    PageWindows& operator=(const PageWindows&) = delete;

    bool has(std::string_view label) const override;
    std::expected<void, std::string> create(const WindowSpec& window_spec,
                                            const Activation& activation) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label,
                                           const Activation& activation) override;
    bool is_active(std::string_view label) override;
    GtkWindow* dialog_parent() override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    // Gathers the window pointers first, because destroying a window calls forget(), which erases
    // its entry from pages_.
    void close_all() override;
    void prepare_web_context() override;

  private:
    // Builds the context and the shared settings on the first call, then returns the same context.
    WebKitWebContext* web_context();
    PageView* find(std::string_view label);
    // Disconnects the view's handlers and the bridge before erasing the PageView they point to.
    void forget(GtkWidget* window);

    static void on_window_destroy(GtkWidget* window, void* self);
    static void* on_automation_web_view(WebKitAutomationSession* session, void* self);
    static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                      void* self);

    RawImage icon_;
    bool automation_;
    WindowHostServices services_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* settings_ = nullptr;
    // Made from icon_ without copying the pixels, so they must outlive it.
    GdkPixbuf* icon_pixbuf_ = nullptr;
    // Held by pointer so that each PageView keeps its address, which signal handlers store.
    std::map<std::string, std::unique_ptr<PageView>, std::less<>> pages_;
    // Incremented before use, so the first label is automation-1.
    unsigned automation_windows_ = 0;

    mutable std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;
};

}  // namespace quaylight::linux_shell
