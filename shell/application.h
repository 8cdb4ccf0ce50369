#pragma once

#include "shell/menu_model.h"

#include <atomic>
#include <corvalto/error.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace corvalto::shell {

struct ApplicationIdentity {
    std::string id; // reverse-domain bundle identifier
    std::string name; // product name, shown in the about dialog and the menu
    std::string version; // version text
};

// The GTK application and its event loop. Created and run on the main thread;
// request_exit() and run_on_main() may be called from any thread.
class Application {
public:
    // Fails when GTK cannot be set up (no display, for instance).
    static Result<std::unique_ptr<Application>> create(ApplicationIdentity identity);
    ~Application();

    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    // The menu bar, its key equivalents and the application-wide actions
    // (about, quit). Window actions come with each window (MainWindow).
    void install_menu(std::vector<Submenu> menu);
    std::vector<Submenu> const& menu() const { return m_menu; }

    // Runs the event loop until the last window closes, the menu's Quit, or
    // request_exit(). `on_ready` runs once on the main thread when the loop
    // is ready. Returns the code passed to request_exit(), else 0.
    int run(std::function<void(Application&)> on_ready);

    // Ends the loop with `code`. From any thread: the request hops to the
    // main thread. False when it cannot be delivered.
    bool request_exit(int code);

    // Hands `task` to the main loop (runs inline when called on the main
    // thread). The closure is owned by the loop and freed on every path.
    static bool run_on_main(std::function<void()> task);
    static bool is_main_thread();

    GtkApplication* gtk() const { return m_app; }
    ApplicationIdentity const& identity() const { return m_identity; }

private:
    Application(ApplicationIdentity, GtkApplication*);

    ApplicationIdentity m_identity;
    GtkApplication* m_app { nullptr };
    std::vector<Submenu> m_menu;
    std::function<void(Application&)> m_on_ready;
    std::atomic<bool> m_exit_requested { false };
    std::atomic<int> m_exit_code { 0 };
};

}
