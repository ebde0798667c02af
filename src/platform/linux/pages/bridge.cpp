/*
 * Connects the messages a web view's page posts to native commands and event subscriptions. Each
 * message reaches on_message, which checks the page's address, parses the JSON and then either
 * starts a command, whose reply may come later, or changes the page's event set and replies at
 * once. deliver_event works the other way and reads that same set. The signal handler holds a
 * plain pointer to the PageView, so detach_bridge must run before the PageView is destroyed.
 */
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include "main_thread.hpp"
#include "pages/bridge.hpp"
#include "pages/bridge_protocol.hpp"

namespace quaylight::linux_shell {

namespace {

// The one reply a posted message is owed. WebKit objects are touched on the main thread only,
// including the final release, whichever thread drops the last reference.
class PendingReply {
  public:
    // Takes references of its own, because the signal only lends these objects and a command may
    // finish after the handler has returned.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        // Captures copies of the pointers rather than this, so the release still works if it runs
        // after the destructor has ended.
        run_on_main([reply = reply_, context = context_] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    // Main thread.
    void answer(const commands::Reply& result) {
        // Only the first answer counts; a later one returns before it touches WebKit.
        if (answered_.exchange(true)) return;
        if (!result.ok) {
            webkit_script_message_reply_return_error_message(reply_, result.error.c_str());
            return;
        }
        JSCValue* value = jsc_value_new_from_json(context_, result.json.c_str());
        if (!value) {
            webkit_script_message_reply_return_error_message(reply_,
                                                             "Invalid reply from the native side");
            return;
        }
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

// Data of one signal connection: the page is borrowed, the command runner is a copy.
struct BridgeBinding {
    PageView* page;
    CommandRunner run_command;
};

commands::Reply failure(std::string text) {
    return {false, {}, std::move(text)};
}
// The JSON text null, which answer() parses into a JavaScript null.
commands::Reply success_null() {
    return {true, "null", {}};
}

// The address is null until the view has loaded something, which counts as not the program's own
// page.
bool shows_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && bridge::is_own_page(uri);
}

// Returns TRUE on every path to tell WebKit that the reply is handled here, even when a command
// answers it later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* binding = static_cast<BridgeBinding*>(data);
    PageView& page = *binding->page;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

    // Checked again for each message, since the view may have moved to another address since the
    // bridge was attached.
    if (!shows_own_page(page.view)) {
        pending->answer(failure("This page may not use the native bridge"));
        return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    auto message = bridge::parse_message(text ? text : "");
    g_free(text);
    if (!message) {
        pending->answer(failure(message.error()));
        return TRUE;
    }

    if (auto* invoke = std::get_if<bridge::Invoke>(&*message)) {
        // The callback shares ownership of the pending reply, which keeps it alive until the
        // runner lets go of the callback.
        binding->run_command(
            std::move(invoke->command), std::move(invoke->args), [pending](commands::Reply result) {
                // The result may arrive on another thread, but answer() must run on the main one.
                run_on_main([pending, result = std::move(result)] { pending->answer(result); });
            });
        return TRUE;
    }
    // Placed after the invoke branch, so a window that may not subscribe can still run commands.
    if (!bridge::may_subscribe(page.label)) {
        pending->answer(failure("Events are not available to the window " + page.label));
        return TRUE;
    }
    if (auto* listen = std::get_if<bridge::Listen>(&*message)) {
        // A set does not count: after two listens for one event, a single unlisten ends delivery.
        page.events.insert(listen->event);
    } else {
        auto& unlisten = std::get<bridge::Unlisten>(*message);
        if (auto found = page.events.find(unlisten.event); found != page.events.end())
            page.events.erase(found);
    }
    pending->answer(success_null());
    return TRUE;
}

void drop_binding(gpointer data, GClosure*) {
    delete static_cast<BridgeBinding*>(data);
}

}  // namespace

void attach_bridge(PageView& page, const CommandRunner& run_command) {
    const std::string signal =
        "script-message-with-reply-received::" + std::string(bridge::handler_name);
    page.message_handler = g_signal_connect_data(
        page.content_manager, signal.c_str(), G_CALLBACK(on_message),
        new BridgeBinding{&page, run_command}, drop_binding, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(
        page.content_manager, std::string(bridge::handler_name).c_str(), nullptr);
}

// Disconnecting also frees the binding through drop_binding. Zeroing the id makes a second call do
// nothing.
void detach_bridge(PageView& page) {
    if (page.message_handler)
        g_signal_handler_disconnect(page.content_manager, page.message_handler);
    page.message_handler = 0;
}

void deliver_event(PageView& page, std::string_view event, const nlohmann::json& payload) {
    if (!page.events.contains(event) || !shows_own_page(page.view)) return;
    const std::string script = bridge::event_script(event, payload);
    webkit_web_view_evaluate_javascript(page.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace quaylight::linux_shell
