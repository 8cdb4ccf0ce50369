#pragma once

#include "shell/menu_model.h"

#include <string_view>
#include <vector>

typedef struct _GtkApplicationWindow GtkApplicationWindow;
typedef struct _WebKitWebView WebKitWebView;

// Renders the menu table with GTK: a menu model (shown by the window's menu
// button and by desktops that show application menu bars), accelerators for
// the key equivalents, and the actions behind each item.
namespace corvalto::shell {

class Application;

// The action an item triggers ("app.quit", "win.copy"); empty for separators
// and for items not rendered here.
std::string_view action_name(MenuAction action);

// Application-wide part: the menu model, the accelerators, About and Quit.
void install_menu(Application& app, std::vector<Submenu> const& menu);

// The window's part: close, minimise, zoom, full screen, and the editing
// commands, which act on the window's web view.
void add_window_actions(GtkApplicationWindow* window, WebKitWebView* web_view);

}
