#pragma once

#include "shell/navigation.h"

#include <corvalto/error.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace corvalto::shell {

class Application;
class WebContext;

struct Rgba {
    uint8_t red, green, blue, alpha;
};

struct WindowSettings {
    std::string label;
    std::string title;
    int width, height; // inner size at creation, logical pixels
    int min_width, min_height; // no maximum
    Rgba background; // window and web view alike
    std::string user_agent;
    std::string start_address;
    std::span<uint8_t const> icon_rgba; // icon_size x icon_size RGBA pixels
    int icon_size;
    std::vector<std::string> page_scripts; // injected into every frame at document start
    // Called once, when the window is on screen and its start page has
    // loaded (or, loaded, has already led on to another page).
    std::function<void()> on_start_page_shown {};
    // Hosts whose plain http the web view sends as https, in every frame
    // (as HSTS would): the navigation handler sees such an address as
    // https. Addresses the upgrade leaves alone (an explicit port, user
    // information), and every address before the upgrade is in place (it
    // is prepared while the first page loads), reach the handler as they
    // are.
    std::vector<std::string> https_hosts;
};

// Runs after the web view exists and before it loads anything: the place to
// attach whatever must see the first page (script message handlers, scripts).
using BeforeFirstLoad = std::function<void(WebKitWebView*)>;

// The main window: a GtkApplicationWindow whose web view fills it entirely,
// with the window controls and the menu button floating over the page's
// top-left corner. Main thread.
//
// It comes up in two steps, so that the engine starts its web and network
// processes while the application gets ready: start() makes the web view and
// starts loading the start address (the application need not run yet);
// open() then puts it into its window and shows it. From then on GTK owns the
// object: it lives until the window is destroyed, and closing the last window
// ends the event loop.
class MainWindow {
public:
    static Result<std::unique_ptr<MainWindow>> start(WebContext& context, WindowSettings settings,
        NavigationHandler& navigation, BeforeFirstLoad before_first_load = {});
    // The application must be running (its window list exists from then).
    static Result<MainWindow*> open(Application& app, std::unique_ptr<MainWindow> started);

    // A started window that never opened takes its web view with it.
    ~MainWindow();

    MainWindow(MainWindow const&) = delete;
    MainWindow& operator=(MainWindow const&) = delete;

    std::string const& label() const { return m_settings.label; }
    GtkWindow* window() const { return m_window; }
    WebKitWebView* web_view() const { return m_web_view; }

    // The main window labelled `label`, if it exists.
    static MainWindow* find(std::string_view label);

private:
    MainWindow(WindowSettings, NavigationHandler&);

    // Puts every navigation of the web view, every document it takes and
    // the user's presses to the navigation handler; no engine error page
    // ever replaces the main frame's page.
    void guard_navigation();
    // Watches for the start page's load and the window's mapping.
    void watch_start_page();
    void start_page_progress();

    WindowSettings m_settings;
    NavigationHandler& m_navigation;
    GtkWindow* m_window { nullptr };
    WebKitWebView* m_web_view { nullptr };
    unsigned long m_load_watch { 0 };
    unsigned long m_map_watch { 0 };
    bool m_start_page_committed { false };
    bool m_start_page_loaded { false };
    bool m_window_mapped { false };
};

}
