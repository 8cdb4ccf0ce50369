#include "shell/main_window.h"

#include "shell/application.h"
#include "shell/graphics.h"
#include "shell/menu.h"
#include "shell/web_context.h"
#include "shell/web_request.h"

#include <algorithm>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace corvalto::shell {

namespace {

std::vector<MainWindow*> windows;

// The controls mimic the macOS window buttons: three small round buttons in
// the top-left corner, over the page, then the menu button.
constexpr char const* controls_css = R"css(
#corvalto-main, #corvalto-main.solid-csd { border: 0; padding: 0; margin: 0; box-shadow: none; }
#corvalto-main decoration { border: 0; box-shadow: none; margin: 0; }
#corvalto-controls { margin: 12px 0 0 12px; }
#corvalto-controls button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0 4px;
  border: 0; border-radius: 6px; box-shadow: none; background-image: none;
}
#corvalto-controls button.close { background-color: #ff5f57; }
#corvalto-controls button.minimize { background-color: #febc2e; }
#corvalto-controls button.maximize { background-color: #28c840; }
#corvalto-controls button.menu { background-color: rgba(232, 238, 252, 0.25); }
#corvalto-controls button:hover { opacity: 0.8; }
)css";

void apply_css(GtkWidget* widget, std::string const& css)
{
    auto* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(widget), GTK_STYLE_PROVIDER(provider),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

std::string hex(Rgba colour)
{
    char text[8];
    g_snprintf(text, sizeof text, "#%02X%02X%02X", colour.red, colour.green, colour.blue);
    return text;
}

GtkWidget* control_button(char const* style, char const* action, char const* tooltip)
{
    auto* button = gtk_button_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(button), style);
    gtk_actionable_set_action_name(GTK_ACTIONABLE(button), action);
    gtk_widget_set_tooltip_text(button, tooltip);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_can_focus(button, FALSE);
    return button;
}

GtkWidget* controls(GMenuModel* menu)
{
    auto* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_name(box, "corvalto-controls");
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(box), control_button("close", "win.close", "Close"));
    gtk_container_add(GTK_CONTAINER(box), control_button("minimize", "win.minimize", "Minimize"));
    gtk_container_add(GTK_CONTAINER(box), control_button("maximize", "win.zoom", "Zoom"));
    if (menu) {
        auto* button = gtk_menu_button_new();
        gtk_style_context_add_class(gtk_widget_get_style_context(button), "menu");
        gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), menu);
        gtk_widget_set_tooltip_text(button, "Menu");
        gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
        gtk_widget_set_can_focus(button, FALSE);
        // The arrow image would make it larger than its neighbours.
        if (auto* child = gtk_bin_get_child(GTK_BIN(button)))
            gtk_container_remove(GTK_CONTAINER(button), child);
        gtk_container_add(GTK_CONTAINER(box), button);
    }
    return box;
}

// The window around the page: its name and label, title, size, an empty
// hidden title bar, the background colour and the icon.
void dress_window(GtkApplicationWindow* app_window, WindowSettings const& s)
{
    auto* widget = GTK_WIDGET(app_window);
    auto* window = GTK_WINDOW(app_window);
    gtk_application_window_set_show_menubar(app_window, FALSE);
    gtk_widget_set_name(widget, "corvalto-main");
    g_object_set_data(G_OBJECT(window), "corvalto-label", const_cast<char*>(s.label.c_str()));

    gtk_window_set_title(window, s.title.c_str());
    gtk_window_set_default_size(window, s.width, s.height);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    GdkGeometry geometry {};
    geometry.min_width = s.min_width;
    geometry.min_height = s.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);

    // An empty, hidden title bar: GTK draws the frame itself (resizable,
    // closable) and the web view covers the whole window, title text included.
    auto* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(titlebar, TRUE);
    gtk_window_set_titlebar(window, titlebar);

    apply_css(widget, "#corvalto-main { background-color: " + hex(s.background) + "; }" + controls_css);

    auto side = static_cast<std::size_t>(std::max(s.icon_size, 0));
    if (side > 0 && s.icon_rgba.size() == side * side * 4) {
        auto* bytes = g_bytes_new(s.icon_rgba.data(), s.icon_rgba.size());
        auto* icon
            = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, s.icon_size, s.icon_size, s.icon_size * 4);
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
        g_bytes_unref(bytes);
    }
}

// The sandboxed web view with the page scripts and the window's background;
// null when the engine cannot make one.
GtkWidget* new_web_view(WebContext& context, WindowSettings const& s)
{
    auto* web_settings = webkit_settings_new();
    webkit_settings_set_user_agent(web_settings, s.user_agent.c_str());
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    // Without a GPU render node the engine's GL would be Mesa's software
    // rasteriser, which draws pages no faster than the engine's own CPU path
    // but loads LLVM and Mesa into the web process: under Xvfb that cost about
    // 75 MiB of proportional memory and 0.1 s before the first request. With a
    // GPU the engine's default (accelerated) stays.
    if (!machine_has_gpu())
        webkit_settings_set_hardware_acceleration_policy(web_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* content = webkit_user_content_manager_new();
    for (auto const& script : s.page_scripts) {
        auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
    auto* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.gtk(), "settings", web_settings,
        "user-content-manager", content, nullptr));
    g_object_unref(web_settings);
    g_object_unref(content);
    if (!view)
        return nullptr;
    GdkRGBA background { s.background.red / 255.0, s.background.green / 255.0, s.background.blue / 255.0,
        s.background.alpha / 255.0 };
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    return view;
}

// The web view filling the window, the controls floating over its corner.
GtkWidget* with_controls(GtkWidget* view, GMenuModel* menu)
{
    auto* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), controls(menu));
    return overlay;
}

std::string text(char const* value)
{
    return value ? value : "";
}

NavigationRequest navigation_request(WebKitNavigationAction* action)
{
    auto* request = webkit_navigation_action_get_request(action);
    NavigationRequest out;
    out.address = text(webkit_uri_request_get_uri(request));
    switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
        out.cause = NavigationCause::LinkClicked;
        break;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
        out.cause = NavigationCause::FormSubmitted;
        break;
    default:
        out.cause = NavigationCause::Other;
        break;
    }
    out.user_gesture = webkit_navigation_action_is_user_gesture(action);
    out.initiator = request_initiator(request);
    return out;
}

// What the web view's signal handlers share, kept on the web view.
constexpr char const* view_guard_key = "corvalto-view-guard";
struct ViewGuard {
    NavigationHandler& navigation;
    std::vector<std::string> https_hosts;
    std::string shown; // the main frame's last document the handler let show
    bool upgrading = false; // the https upgrade is in place

    // The "http://HOST/..." addresses the upgrade rule matches: exactly one
    // of the hosts, no user information and no port (the engine's upgrade
    // leaves an explicit port alone).
    bool upgrades(std::string_view address) const
    {
        if (!upgrading || !address.starts_with("http://"))
            return false;
        address.remove_prefix(7);
        for (auto const& host : https_hosts)
            if (address.starts_with(host) && address.substr(host.size()).starts_with('/'))
                return true;
        return false;
    }
    // `address` as the engine will send it.
    void present_upgraded(std::string& address) const
    {
        if (upgrades(address))
            address.insert(4, "s");
    }
};

// A host the upgrade rule can name literally: letters, digits, "-" and ".".
bool plain_host(std::string_view host)
{
    return !host.empty() && std::ranges::all_of(host, [](char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '.';
    });
}

// The content rule that sends plain http to `hosts` as https, in the
// engine's JSON format ("make-https" on "^http://HOST/", dots escaped).
std::string https_upgrade_rules(std::vector<std::string> const& hosts)
{
    std::string rules = "[";
    for (auto const& host : hosts) {
        std::string pattern;
        for (char c : host)
            pattern += c == '.' ? std::string("\\\\.") : std::string(1, c);
        if (rules.size() > 1)
            rules += ",";
        rules += R"({"trigger":{"url-filter":"^http://)" + pattern + R"(/"},"action":{"type":"make-https"}})";
    }
    return rules + "]";
}

void remove_folder(char const* folder)
{
    if (auto* dir = g_dir_open(folder, 0, nullptr)) {
        while (auto const* name = g_dir_read_name(dir)) {
            auto* path = g_build_filename(folder, name, nullptr);
            g_remove(path);
            g_free(path);
        }
        g_dir_close(dir);
    }
    g_rmdir(folder);
}

// Compiles the upgrade rule for the hosts `guard` names that the rule can
// name, adds it to `view` and marks the upgrade in place. The engine compiles
// into a folder of its own choosing: a private one, removed again once the
// rule is loaded (it stays mapped). Should compiling fail, the upgrade never
// comes and plain http reaches the handler as it is.
void upgrade_to_https(WebKitWebView* view, ViewGuard& guard)
{
    std::erase_if(guard.https_hosts, [](auto const& host) { return !plain_host(host); });
    if (guard.https_hosts.empty())
        return;
    auto* folder = g_dir_make_tmp("corvalto-rules-XXXXXX", nullptr);
    if (!folder)
        return;
    auto* store = webkit_user_content_filter_store_new(folder);
    auto rules = https_upgrade_rules(guard.https_hosts);
    auto* source = g_bytes_new(rules.data(), rules.size());
    struct Compiling {
        GWeakRef view;
        char* folder;
    };
    auto* compiling = new Compiling { {}, folder };
    g_weak_ref_init(&compiling->view, view);
    webkit_user_content_filter_store_save(
        store, "https-upgrade", source, nullptr,
        [](GObject* compiler, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Compiling> done(static_cast<Compiling*>(data));
            auto* filter
                = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(compiler), result, nullptr);
            remove_folder(done->folder);
            g_free(done->folder);
            auto* target = static_cast<WebKitWebView*>(g_weak_ref_get(&done->view));
            g_weak_ref_clear(&done->view);
            if (filter && target) {
                webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(target), filter);
                static_cast<ViewGuard*>(g_object_get_data(G_OBJECT(target), view_guard_key))->upgrading = true;
            }
            if (filter)
                webkit_user_content_filter_unref(filter);
            if (target)
                g_object_unref(target);
        },
        compiling);
    g_bytes_unref(source);
    g_object_unref(store);
}

}

MainWindow::MainWindow(WindowSettings settings, NavigationHandler& navigation)
    : m_settings(std::move(settings))
    , m_navigation(navigation)
{
}

MainWindow::~MainWindow()
{
    std::erase(windows, this);
    if (m_load_watch && m_web_view)
        g_signal_handler_disconnect(m_web_view, m_load_watch);
    // Never opened: the web view is ours alone.
    if (!m_window && m_web_view) {
        gtk_widget_destroy(GTK_WIDGET(m_web_view));
        g_object_unref(m_web_view);
    }
}

MainWindow* MainWindow::find(std::string_view label)
{
    for (auto* window : windows)
        if (window->label() == label)
            return window;
    return nullptr;
}

Result<std::unique_ptr<MainWindow>> MainWindow::start(WebContext& context, WindowSettings settings,
    NavigationHandler& navigation, BeforeFirstLoad before_first_load)
{
    std::unique_ptr<MainWindow> self(new MainWindow(std::move(settings), navigation));
    auto* view = new_web_view(context, self->m_settings);
    if (!view)
        return fail("cannot create the web view");
    // Held until the window takes it.
    self->m_web_view = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
    self->guard_navigation();
    self->watch_start_page();
    if (before_first_load)
        before_first_load(self->m_web_view);
    webkit_web_view_load_uri(self->m_web_view, self->m_settings.start_address.c_str());
    return self;
}

Result<MainWindow*> MainWindow::open(Application& app, std::unique_ptr<MainWindow> started)
{
    auto* window = gtk_application_window_new(app.gtk());
    if (!window)
        return fail("cannot create the window");
    auto* self = started.release();
    self->m_window = GTK_WINDOW(window);
    windows.push_back(self);
    // From here the window owns the object: destroying it deletes the object.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        delete static_cast<MainWindow*>(data);
    }),
        self);
    if (self->m_settings.on_start_page_shown)
        self->m_map_watch = g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            auto* shown = static_cast<MainWindow*>(data);
            shown->m_window_mapped = true;
            shown->start_page_progress();
            return FALSE;
        }),
            self);
    dress_window(GTK_APPLICATION_WINDOW(window), self->m_settings);
    add_window_actions(GTK_APPLICATION_WINDOW(window), self->m_web_view);
    gtk_container_add(GTK_CONTAINER(window),
        with_controls(GTK_WIDGET(self->m_web_view), gtk_application_get_menubar(app.gtk())));
    g_object_unref(self->m_web_view);

    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(self->m_web_view));
    gtk_window_present(self->m_window);
    return self;
}

void MainWindow::watch_start_page()
{
    if (!m_settings.on_start_page_shown)
        return;
    // A load that finishes after the start page was committed proves the
    // page loaded, even when its script moved on before its own load ended.
    m_load_watch = g_signal_connect(m_web_view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* window = static_cast<MainWindow*>(data);
        if (event == WEBKIT_LOAD_COMMITTED && text(webkit_web_view_get_uri(view)) == window->m_settings.start_address)
            window->m_start_page_committed = true;
        if (event == WEBKIT_LOAD_FINISHED && window->m_start_page_committed) {
            window->m_start_page_loaded = true;
            window->start_page_progress();
        }
    }),
        this);
}

void MainWindow::start_page_progress()
{
    if (!m_start_page_loaded || !m_window_mapped || !m_settings.on_start_page_shown)
        return;
    g_signal_handler_disconnect(m_web_view, std::exchange(m_load_watch, 0));
    g_signal_handler_disconnect(m_window, std::exchange(m_map_watch, 0));
    std::exchange(m_settings.on_start_page_shown, {})();
}

void MainWindow::guard_navigation()
{
    // Owned by the web view, so that it outlives every signal the view emits.
    auto* shared = new ViewGuard { m_navigation, m_settings.https_hosts, m_settings.start_address };
    g_object_set_data_full(G_OBJECT(m_web_view), view_guard_key, shared,
        [](gpointer data) { delete static_cast<ViewGuard*>(data); });
    upgrade_to_https(m_web_view, *shared);

    g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
        auto& guard = *static_cast<ViewGuard*>(data);
        bool allowed = true;
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto request = navigation_request(
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
            guard.present_upgraded(request.address);
            allowed = guard.navigation.allow_navigation(request);
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Other frames' documents get the engine's handling; downloads
            // are judged when they start.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            auto address = text(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)));
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
                guard.navigation.frame_document(address);
                return FALSE;
            }
            allowed = guard.navigation.allow_main_frame(address);
            break;
        }
        default:
            return FALSE; // new windows: the engine's own handling
        }
        if (!allowed) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // An allowed response keeps the engine's handling (show or download).
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
            return FALSE;
        webkit_policy_decision_use(decision);
        return TRUE;
    }),
        shared);

    // A main-frame load that failed keeps the page the window shows: the
    // engine's error page would replace it (with a page of the failed
    // address, at that). The handler still hears of the address, unless the
    // window stopped the load itself (refused it, or made it a download).
    g_signal_connect(m_web_view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) -> gboolean {
        if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
            && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
            static_cast<ViewGuard*>(data)->navigation.allow_main_frame(text(uri));
        return TRUE;
    }),
        shared);

    // Documents without a response (about: ones) reach the main frame with
    // no decision on the way: one the handler refuses gives way to the page
    // shown before it, loaded again.
    g_signal_connect(m_web_view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED)
            return;
        auto& guard = *static_cast<ViewGuard*>(data);
        auto address = text(webkit_web_view_get_uri(view));
        if (guard.navigation.allow_main_frame(address))
            guard.shown = std::move(address);
        else
            webkit_web_view_load_uri(view, guard.shown.c_str());
    }),
        shared);

    // What the user presses on the page is what a gesture may stand for.
    auto pressed = G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        static_cast<ViewGuard*>(data)->navigation.user_input();
        return FALSE;
    });
    g_signal_connect(m_web_view, "button-press-event", pressed, shared);
    g_signal_connect(m_web_view, "key-press-event", pressed, shared);
}

}
