#include "shell/menu.h"
#include "shell/menu_model.h"

#include <gtest/gtest.h>

using namespace corvalto::shell;

namespace {

TEST(Menu, MnemonicRule)
{
    struct Case {
        std::string_view written, seen;
    } const cases[] = {
        { "&Copy", "Copy" },
        { "Cu&t", "Cut" },
        { "Select &All", "Select All" },
        { "C&lose Window", "Close Window" },
        { "Undo", "Undo" },
        { "Salt && Pepper", "Salt & Pepper" },
        { "&&&A", "&A" },
        { "trailing&", "trailing" },
        { "", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(strip_mnemonics(c.written), c.seen);
    }
}

TEST(Menu, ApplicationNameInLabels)
{
    struct Case {
        std::string_view name, written, seen;
    } const cases[] = {
        { "Corvalto", "About Corvalto", "About Corvalto" },
        { "  Corvalto \t", "About Corvalto", "About Corvalto" },
        { "Salt & Pepper", "About Salt && Pepper", "About Salt & Pepper" },
        { "A&&B", "About A&&&&B", "About A&&B" },
        { "", "About", "About" },
        { "   ", "About", "About" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto label = with_app_name("About", c.name);
        EXPECT_EQ(label, c.written);
        EXPECT_EQ(strip_mnemonics(label), c.seen);
    }
}

TEST(Menu, DefaultMenuTable)
{
    auto menu = default_menu("Corvalto");
    struct Seen {
        std::string label;
        std::string accelerator;
        std::string_view action;
    };
    auto seen = [](Submenu const& submenu) {
        std::vector<Seen> out;
        for (auto const& item : submenu.items)
            out.push_back({ strip_mnemonics(item.label), item.key ? gtk_accelerator(*item.key) : "",
                item.system_action });
        return out;
    };
    ASSERT_EQ(menu.size(), 6u);
    std::vector<std::string> titles;
    for (auto const& submenu : menu)
        titles.push_back(submenu.title);
    EXPECT_EQ(titles, (std::vector<std::string> { "Corvalto", "File", "Edit", "View", "Window", "Help" }));
    EXPECT_EQ(menu[4].role, SubmenuRole::Window);
    EXPECT_EQ(menu[5].role, SubmenuRole::Help);
    EXPECT_TRUE(menu[5].items.empty());

    struct Expected {
        size_t menu, item;
        std::string_view label, accelerator, action;
    } const expected[] = {
        { 0, 0, "About Corvalto", "", "orderFrontStandardAboutPanel:" },
        { 0, 2, "Services", "", "" },
        { 0, 4, "Hide Corvalto", "<Control>h", "hide:" },
        { 0, 5, "Hide Others", "<Control><Alt>h", "hideOtherApplications:" },
        { 0, 7, "Quit Corvalto", "<Control>q", "terminate:" },
        { 1, 0, "Close Window", "<Control>w", "performClose:" },
        { 2, 0, "Undo", "<Control>z", "undo:" },
        { 2, 1, "Redo", "<Control><Shift>z", "redo:" },
        { 2, 3, "Cut", "<Control>x", "cut:" },
        { 2, 4, "Copy", "<Control>c", "copy:" },
        { 2, 5, "Paste", "<Control>v", "paste:" },
        { 2, 6, "Select All", "<Control>a", "selectAll:" },
        { 3, 0, "Toggle Full Screen", "<Control><Super>f", "toggleFullScreen:" },
        { 4, 0, "Minimize", "<Control>m", "performMiniaturize:" },
        { 4, 1, "Zoom", "", "performZoom:" },
        { 4, 3, "Close Window", "<Control>w", "performClose:" },
    };
    for (auto const& e : expected) {
        SCOPED_TRACE(std::string(e.label));
        auto items = seen(menu[e.menu]);
        ASSERT_LT(e.item, items.size());
        EXPECT_EQ(items[e.item].label, e.label);
        EXPECT_EQ(items[e.item].accelerator, e.accelerator);
        EXPECT_EQ(items[e.item].action, e.action);
    }
    EXPECT_EQ(menu[0].items.size(), 8u);
    EXPECT_EQ(menu[1].items.size(), 1u);
    EXPECT_EQ(menu[2].items.size(), 7u);
    EXPECT_EQ(menu[0].items[1].action, MenuAction::Separator);
    EXPECT_EQ(menu[0].items[3].action, MenuAction::Separator);
    EXPECT_EQ(menu[0].items[6].action, MenuAction::Separator);
    EXPECT_EQ(menu[2].items[2].action, MenuAction::Separator);
    EXPECT_EQ(menu[4].items[2].action, MenuAction::Separator);
}

TEST(Menu, EveryRenderedItemHasAnAction)
{
    for (auto const& submenu : default_menu("Corvalto")) {
        for (auto const& item : submenu.items) {
            SCOPED_TRACE(item.label);
            bool rendered = item.action != MenuAction::Separator && rendered_on_gtk(item.action);
            EXPECT_EQ(!action_name(item.action).empty(), rendered);
        }
    }
    EXPECT_FALSE(rendered_on_gtk(MenuAction::Services));
    EXPECT_FALSE(rendered_on_gtk(MenuAction::HideOthers));
    EXPECT_EQ(action_name(MenuAction::Hide), "win.hide");
}

}
