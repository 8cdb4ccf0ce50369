#pragma once

#include "shell/bridge/invoke.h"
#include "shell/policy/access_policy.h"

#include <corvalto/error.h>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef union _GdkEvent GdkEvent;

namespace corvalto::shell::bridge {

// Connects a web view's pages to the policy and the program's dispatch:
// injects the page script and the relay into every frame, registers the
// message handler in the relay's world only, and answers every call exactly
// once (a successful installation excepted: the program restarts).
// Main thread only. The bridge lives as long as its web view.
class PageBridge {
public:
    // Call before the web view's first load. `policy` and `dispatcher` must
    // outlive the web view.
    static Result<PageBridge*> attach(WebKitWebView* view, std::string window_label,
        policy::AccessPolicy const& policy, Dispatcher& dispatcher);

    PageBridge(PageBridge const&) = delete;
    PageBridge& operator=(PageBridge const&) = delete;

private:
    PageBridge(WebKitWebView*, std::string window_label, policy::AccessPolicy const&, Dispatcher&);
    ~PageBridge();

    static void on_view_finalized(void* self, void* view);
    static int on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, void* self);
    static int on_button_press(void* widget, GdkEvent*, void* self);
    static int on_button_release(void* widget, GdkEvent*, void* self);

    void handle(JSCValue* message, WebKitScriptMessageReply* reply);
    void start_dragging();

    WebKitWebView* m_view;
    WebKitUserContentManager* m_manager; // a reference of ours, so we can disconnect from it
    std::string m_window_label;
    policy::AccessPolicy const& m_policy;
    Dispatcher& m_dispatcher;
    GdkEvent* m_pressed { nullptr }; // the primary button press that is still held
};

}
