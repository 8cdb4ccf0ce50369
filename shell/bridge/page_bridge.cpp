#include "shell/bridge/page_bridge.h"

#include "shell/bridge/message.h"
#include "shell/bridge/scripts.h"

#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvalto::shell::bridge {

namespace {

bool on_main_thread()
{
    return g_main_context_is_owner(g_main_context_default());
}

// Answers one page call. The reply and its script context are the engine's
// and belong to the main thread: the answer is sent there, and the last
// reference, wherever it drops, hands them back there to be released.
class PageResponder final : public Responder {
public:
    PageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
    {
    }

    ~PageResponder() override
    {
        struct Held {
            WebKitScriptMessageReply* reply;
            JSCContext* context;
        };
        auto* held = new Held { m_reply, m_context };
        g_idle_add_full(
            G_PRIORITY_DEFAULT, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, held,
            +[](gpointer data) {
                auto* h = static_cast<Held*>(data);
                webkit_script_message_reply_unref(h->reply);
                g_object_unref(h->context);
                delete h;
            });
    }

    void respond(nlohmann::json value) override { send(true, std::move(value)); }
    void reject(nlohmann::json value) override { send(false, std::move(value)); }

private:
    void send(bool ok, nlohmann::json value)
    {
        g_return_if_fail(on_main_thread());
        if (m_answered.exchange(true))
            return;
        // The relay parses this text; the page-world wrapper settles the
        // promise with `value`, as a rejection's bare reason when !ok.
        nlohmann::json wire { { "ok", ok }, { "value", std::move(value) } };
        std::string text = wire.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* js = jsc_value_new_string(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, js);
        g_object_unref(js);
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::atomic<bool> m_answered { false };
};

}

Result<PageBridge*> PageBridge::attach(WebKitWebView* view, std::string window_label,
    policy::AccessPolicy const& policy, Dispatcher& dispatcher)
{
    auto* manager = webkit_web_view_get_user_content_manager(view);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, relay_world))
        return fail("the page bridge's message handler could not be registered");

    auto* page = webkit_user_script_new(script_source(page_script).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, page);
    webkit_user_script_unref(page);
    auto* relay = webkit_user_script_new_for_world(script_source(relay_script).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, relay_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);

    auto* bridge = new PageBridge(view, std::move(window_label), policy, dispatcher);
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + handler_name).c_str(),
        G_CALLBACK(on_message), bridge);
    gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), bridge);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), bridge);
    g_object_weak_ref(G_OBJECT(view), reinterpret_cast<GWeakNotify>(on_view_finalized), bridge);
    return bridge;
}

PageBridge::PageBridge(WebKitWebView* view, std::string window_label, policy::AccessPolicy const& policy,
    Dispatcher& dispatcher)
    : m_view(view)
    , m_manager(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view))))
    , m_window_label(std::move(window_label))
    , m_policy(policy)
    , m_dispatcher(dispatcher)
{
}

PageBridge::~PageBridge()
{
    g_signal_handlers_disconnect_by_data(m_manager, this);
    g_object_unref(m_manager);
    if (m_pressed)
        gdk_event_free(m_pressed);
}

void PageBridge::on_view_finalized(void* self, void*)
{
    // The content manager may outlive the view; the destructor stops it
    // calling into us.
    delete static_cast<PageBridge*>(self);
}

int PageBridge::on_button_press(void*, GdkEvent* event, void* self)
{
    auto* bridge = static_cast<PageBridge*>(self);
    if (event->button.button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
        if (bridge->m_pressed)
            gdk_event_free(bridge->m_pressed);
        bridge->m_pressed = gdk_event_copy(event);
    }
    return FALSE; // the page gets the press as usual
}

int PageBridge::on_button_release(void*, GdkEvent* event, void* self)
{
    auto* bridge = static_cast<PageBridge*>(self);
    if (event->button.button == GDK_BUTTON_PRIMARY && bridge->m_pressed) {
        gdk_event_free(bridge->m_pressed);
        bridge->m_pressed = nullptr;
    }
    return FALSE;
}

int PageBridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, void* self)
{
    static_cast<PageBridge*>(self)->handle(message, reply);
    return TRUE; // every call is answered, now or later
}

void PageBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply)
{
    auto responder = std::make_shared<PageResponder>(reply, jsc_value_get_context(message));

    if (!jsc_value_is_string(message)) {
        responder->reject(std::string(malformed_call_text));
        return;
    }
    // Read in this order: the message's size, then who calls which command;
    // the arguments only once the call is admitted.
    char* text = jsc_value_to_string(message);
    auto call = parse_bridge_message(text);
    g_free(text);
    if (!call) {
        responder->reject(call.error().message);
        return;
    }
    auto const& command = call->command;

    // The caller is judged by the URL its own frame reports through the
    // relay, never by anything the page wrote into the call.
    char const* view_uri = webkit_web_view_get_uri(m_view);
    auto url = policy::caller_url(call->frame, view_uri ? view_uri : "");
    if (!url) {
        responder->reject(policy::refusal_text(command));
        return;
    }
    auto decision = m_policy.resolve_access(command, m_window_label, m_window_label, m_policy.classify(*url));
    if (!decision.proceeds()) {
        responder->reject(policy::refusal_text(command));
        return;
    }

    // The shell's own window module.
    if (command == "plugin:window|start_dragging") {
        start_dragging();
        responder->respond(nullptr);
        return;
    }

    auto args = parse_call_arguments(call->args_text);
    if (!args) {
        responder->reject(args.error().message);
        return;
    }
    Invocation invocation { command, std::move(*args), responder, std::move(decision.entries) };
    if (m_dispatcher.dispatch(std::move(invocation)) == Dispatch::NotTaken)
        responder->reject(not_found_text(command));
}

void PageBridge::start_dragging()
{
    // The press that started the drag is still held: hand the move to the
    // window manager from where it happened.
    if (!m_pressed)
        return;
    auto* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(m_view));
    if (!GTK_IS_WINDOW(toplevel))
        return;
    auto const& press = m_pressed->button;
    gtk_window_begin_move_drag(GTK_WINDOW(toplevel), static_cast<int>(press.button), static_cast<int>(press.x_root),
        static_cast<int>(press.y_root), press.time);
}

}
