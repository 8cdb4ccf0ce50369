#include "shell/menu_model.h"

#include <corvalto/ascii.h>

namespace corvalto::shell {

namespace {

MenuItem separator()
{
    return { MenuAction::Separator, "", std::nullopt, "" };
}

KeyEquivalent cmd(char key, uint8_t extra = 0)
{
    return { uint8_t(Command | extra), key };
}

}

std::string strip_mnemonics(std::string_view label)
{
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] != '&') {
            out += label[i];
        } else if (i + 1 < label.size() && label[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}

std::string with_app_name(std::string_view word, std::string_view app_name)
{
    auto name = trim(app_name);
    if (name.empty())
        return std::string(word);
    std::string doubled;
    for (char c : name) {
        doubled += c;
        if (c == '&')
            doubled += '&';
    }
    return std::string(word) + " " + doubled;
}

std::vector<Submenu> default_menu(std::string_view app_name)
{
    // One menu item a line, as the menu bar shows them.
    // clang-format off
    return {
        { std::string(app_name), SubmenuRole::Plain, {
            { MenuAction::About, with_app_name("About", app_name), std::nullopt, "orderFrontStandardAboutPanel:" },
            separator(),
            { MenuAction::Services, "Services", std::nullopt, "" },
            separator(),
            { MenuAction::Hide, with_app_name("Hide", app_name), cmd('h'), "hide:" },
            { MenuAction::HideOthers, "Hide Others", cmd('h', Option), "hideOtherApplications:" },
            separator(),
            { MenuAction::Quit, with_app_name("Quit", app_name), cmd('q'), "terminate:" },
        } },
        { "File", SubmenuRole::Plain, {
            { MenuAction::CloseWindow, "C&lose Window", cmd('w'), "performClose:" },
        } },
        { "Edit", SubmenuRole::Plain, {
            { MenuAction::Undo, "Undo", cmd('z'), "undo:" },
            { MenuAction::Redo, "Redo", cmd('z', Shift), "redo:" },
            separator(),
            { MenuAction::Cut, "Cu&t", cmd('x'), "cut:" },
            { MenuAction::Copy, "&Copy", cmd('c'), "copy:" },
            { MenuAction::Paste, "&Paste", cmd('v'), "paste:" },
            { MenuAction::SelectAll, "Select &All", cmd('a'), "selectAll:" },
        } },
        { "View", SubmenuRole::Plain, {
            { MenuAction::ToggleFullScreen, "Toggle Full Screen", cmd('f', Control), "toggleFullScreen:" },
        } },
        { "Window", SubmenuRole::Window, {
            { MenuAction::Minimize, "&Minimize", cmd('m'), "performMiniaturize:" },
            { MenuAction::Zoom, "Zoom", std::nullopt, "performZoom:" },
            separator(),
            { MenuAction::CloseWindow, "C&lose Window", cmd('w'), "performClose:" },
        } },
        { "Help", SubmenuRole::Help, {} },
    };
    // clang-format on
}

bool rendered_on_gtk(MenuAction action)
{
    return action != MenuAction::Services && action != MenuAction::HideOthers;
}

std::string gtk_accelerator(KeyEquivalent key)
{
    std::string out;
    if (key.modifiers & Command)
        out += "<Control>";
    if (key.modifiers & Control)
        out += "<Super>";
    if (key.modifiers & Option)
        out += "<Alt>";
    if (key.modifiers & Shift)
        out += "<Shift>";
    return out + key.key;
}

}
