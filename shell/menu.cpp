#include "shell/menu.h"

#include "shell/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvalto::shell {

std::string_view action_name(MenuAction action)
{
    switch (action) {
    case MenuAction::About: return "app.about";
    case MenuAction::Quit: return "app.quit";
    case MenuAction::Hide: return "win.hide";
    case MenuAction::CloseWindow: return "win.close";
    case MenuAction::Undo: return "win.undo";
    case MenuAction::Redo: return "win.redo";
    case MenuAction::Cut: return "win.cut";
    case MenuAction::Copy: return "win.copy";
    case MenuAction::Paste: return "win.paste";
    case MenuAction::SelectAll: return "win.select-all";
    case MenuAction::ToggleFullScreen: return "win.toggle-fullscreen";
    case MenuAction::Minimize: return "win.minimize";
    case MenuAction::Zoom: return "win.zoom";
    case MenuAction::Separator:
    case MenuAction::Services:
    case MenuAction::HideOthers:
        return "";
    }
    return "";
}

namespace {

GMenuModel* build_model(std::vector<Submenu> const& menu)
{
    auto* bar = g_menu_new();
    for (auto const& submenu : menu) {
        auto* items = g_menu_new();
        auto* section = g_menu_new();
        for (auto const& item : submenu.items) {
            if (item.action == MenuAction::Separator) {
                if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
                    g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
                    g_object_unref(section);
                    section = g_menu_new();
                }
                continue;
            }
            if (!rendered_on_gtk(item.action))
                continue;
            auto label = strip_mnemonics(item.label);
            g_menu_append(section, label.c_str(), std::string(action_name(item.action)).c_str());
        }
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
            g_menu_append_section(items, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        g_menu_append_submenu(bar, strip_mnemonics(submenu.title).c_str(), G_MENU_MODEL(items));
        g_object_unref(items);
    }
    return G_MENU_MODEL(bar);
}

void set_accelerators(GtkApplication* app, std::vector<Submenu> const& menu)
{
    for (auto const& submenu : menu) {
        for (auto const& item : submenu.items) {
            if (!item.key || !rendered_on_gtk(item.action))
                continue;
            auto accel = gtk_accelerator(*item.key);
            // F11 is where full screen lives on Linux desktops.
            char const* accels[] = { accel.c_str(),
                item.action == MenuAction::ToggleFullScreen ? "F11" : nullptr, nullptr };
            gtk_application_set_accels_for_action(app, std::string(action_name(item.action)).c_str(), accels);
        }
    }
}

void show_about(Application& app)
{
    auto* parent = gtk_application_get_active_window(app.gtk());
    // Name and version only: the program passes no copyright, authors or credits.
    gtk_show_about_dialog(parent, "program-name", app.identity().name.c_str(), "version",
        app.identity().version.c_str(), nullptr);
}

template<typename F>
void add_action(GActionMap* map, char const* name, F callback, gpointer data)
{
    auto* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+callback), data);
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
}

}

void install_menu(Application& app, std::vector<Submenu> const& menu)
{
    auto* gtk_app = app.gtk();
    // GTK takes a menu bar only once the application is registered, which
    // happens when the loop starts; the menu is built now and handed over then.
    auto* model = build_model(menu);
    g_signal_connect_data(
        gtk_app, "startup", G_CALLBACK(+[](GtkApplication* started, gpointer menubar) {
            gtk_application_set_menubar(started, G_MENU_MODEL(menubar));
        }),
        model, [](gpointer menubar, GClosure*) { g_object_unref(menubar); }, GConnectFlags(0));
    set_accelerators(gtk_app, menu);

    auto* map = G_ACTION_MAP(gtk_app);
    add_action(
        map, "about", [](GSimpleAction*, GVariant*, gpointer self) { show_about(*static_cast<Application*>(self)); }, &app);
    add_action(
        map, "quit", [](GSimpleAction*, GVariant*, gpointer self) {
            g_application_quit(G_APPLICATION(static_cast<Application*>(self)->gtk()));
        },
        &app);
}

void add_window_actions(GtkApplicationWindow* window, WebKitWebView* web_view)
{
    auto* map = G_ACTION_MAP(window);
    using Callback = void (*)(GSimpleAction*, GVariant*, gpointer);
    struct WindowAction {
        char const* name;
        Callback run;
    };
    static constexpr WindowAction window_actions[] = {
        { "close", [](GSimpleAction*, GVariant*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); } },
        { "minimize", [](GSimpleAction*, GVariant*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); } },
        // Hiding the application has no counterpart here: it minimises the window.
        { "hide", [](GSimpleAction*, GVariant*, gpointer w) { gtk_window_iconify(GTK_WINDOW(w)); } },
        { "zoom", [](GSimpleAction*, GVariant*, gpointer w) {
             if (gtk_window_is_maximized(GTK_WINDOW(w)))
                 gtk_window_unmaximize(GTK_WINDOW(w));
             else
                 gtk_window_maximize(GTK_WINDOW(w));
         } },
        { "toggle-fullscreen", [](GSimpleAction*, GVariant*, gpointer w) {
             auto* gdk = gtk_widget_get_window(GTK_WIDGET(w));
             bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
             if (full)
                 gtk_window_unfullscreen(GTK_WINDOW(w));
             else
                 gtk_window_fullscreen(GTK_WINDOW(w));
         } },
    };
    for (auto const& action : window_actions)
        add_action(map, action.name, action.run, window);

    struct EditingAction {
        char const* name;
        char const* command;
    };
    static constexpr EditingAction editing_actions[] = {
        { "undo", WEBKIT_EDITING_COMMAND_UNDO },
        { "redo", WEBKIT_EDITING_COMMAND_REDO },
        { "cut", WEBKIT_EDITING_COMMAND_CUT },
        { "copy", WEBKIT_EDITING_COMMAND_COPY },
        { "paste", WEBKIT_EDITING_COMMAND_PASTE },
        { "select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL },
    };
    for (auto const& action : editing_actions) {
        auto* simple = g_simple_action_new(action.name, nullptr);
        g_object_set_data(G_OBJECT(simple), "corvalto-command", const_cast<char*>(action.command));
        g_signal_connect(simple, "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer view) {
            auto const* command = static_cast<char const*>(g_object_get_data(G_OBJECT(self), "corvalto-command"));
            webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
        }),
            web_view);
        g_action_map_add_action(map, G_ACTION(simple));
        g_object_unref(simple);
    }
}

}
