#include "shell/application.h"

#include "shell/menu.h"

#include <gtk/gtk.h>
#include <thread>

namespace corvalto::shell {

namespace {

std::thread::id main_thread_id;

}

Result<std::unique_ptr<Application>> Application::create(ApplicationIdentity identity)
{
    main_thread_id = std::this_thread::get_id();
    g_set_prgname("corvalto");
    g_set_application_name(identity.name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display");

    // No single-instance guard: every launch is its own process.
    auto const* id = g_application_id_is_valid(identity.id.c_str()) ? identity.id.c_str() : nullptr;
    auto* app = gtk_application_new(id, G_APPLICATION_NON_UNIQUE);
    if (!app)
        return fail("cannot create the application");
    return std::unique_ptr<Application>(new Application(std::move(identity), app));
}

Application::Application(ApplicationIdentity identity, GtkApplication* app)
    : m_identity(std::move(identity))
    , m_app(app)
{
}

Application::~Application()
{
    // A window still open (the loop ended through Quit or a request) goes
    // now rather than with the process: whatever the program finishes after
    // the loop (a running update command) happens out of sight.
    GList* windows = g_list_copy(gtk_application_get_windows(m_app));
    for (GList* window = windows; window; window = window->next)
        gtk_widget_destroy(GTK_WIDGET(window->data));
    g_list_free(windows);
    if (auto* display = gdk_display_get_default())
        gdk_display_flush(display);
    g_object_unref(m_app);
}

void Application::install_menu(std::vector<Submenu> menu)
{
    m_menu = std::move(menu);
    shell::install_menu(*this, m_menu);
}

int Application::run(std::function<void(Application&)> on_ready)
{
    m_on_ready = std::move(on_ready);
    g_signal_connect(m_app, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
        auto& app = *static_cast<Application*>(self);
        // Activated once: the program has no other way to be activated again
        // (no single-instance forwarding), but stay safe if it is.
        if (auto hook = std::exchange(app.m_on_ready, nullptr))
            hook(app);
    }),
        this);
    // Arguments are not the application's: none are passed on to GTK.
    int status = g_application_run(G_APPLICATION(m_app), 0, nullptr);
    return m_exit_requested ? m_exit_code.load() : status;
}

bool Application::request_exit(int code)
{
    m_exit_code = code;
    m_exit_requested = true;
    auto* app = G_APPLICATION(g_object_ref(m_app));
    return run_on_main([app] {
        g_application_quit(app);
        g_object_unref(app);
    });
}

bool Application::run_on_main(std::function<void()> task)
{
    auto* owned = new std::function<void()>(std::move(task));
    auto run = [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
    };
    auto destroy = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
    if (is_main_thread()) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, owned, destroy);
        return true;
    }
    // From a worker, always queue: g_main_context_invoke_full would run the
    // task on the worker itself whenever it can take the context, e.g.
    // before the loop starts or after it ends.
    g_idle_add_full(G_PRIORITY_DEFAULT, run, owned, destroy);
    return true;
}

bool Application::is_main_thread()
{
    return std::this_thread::get_id() == main_thread_id;
}

}
