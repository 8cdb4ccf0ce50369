#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The application menu as one table: what each submenu holds, the labels as
// written (with "&" mnemonics), the key equivalents and the action of each
// item. menu.cpp renders it with GTK; everything here is plain data.
namespace corvalto::shell {

enum class MenuAction {
    Separator,
    About,
    Services,
    Hide,
    HideOthers,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Zoom,
};

enum Modifier : uint8_t {
    Command = 1 << 0,
    Option = 1 << 1,
    Shift = 1 << 2,
    Control = 1 << 3,
};

struct KeyEquivalent {
    uint8_t modifiers;
    char key; // lower case
};

struct MenuItem {
    MenuAction action;
    std::string label; // as written, before the mnemonic rule
    std::optional<KeyEquivalent> key;
    std::string_view system_action; // the macOS selector this item stands for
};

enum class SubmenuRole { Plain,
    Window,
    Help };

struct Submenu {
    std::string title;
    SubmenuRole role;
    std::vector<MenuItem> items;
};

// The default menu bar for an application called `app_name`.
std::vector<Submenu> default_menu(std::string_view app_name);

// The label the user sees: every single "&" removed, "&&" kept as one "&".
std::string strip_mnemonics(std::string_view label);

// "About", "Hide" and "Quit" followed by the application name, trimmed and
// with each "&" doubled so that it survives strip_mnemonics. A blank name
// leaves the bare word.
std::string with_app_name(std::string_view word, std::string_view app_name);

// Services and Hide Others have no counterpart outside macOS.
bool rendered_on_gtk(MenuAction action);

// GTK accelerator text. Command is the primary key (Ctrl); Control, which
// only ever comes with Command, becomes Super so that the two stay distinct.
std::string gtk_accelerator(KeyEquivalent key);

}
