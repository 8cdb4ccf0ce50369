#include "shell/downloads.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace corvalto::shell;

namespace {

TEST(Downloads, OfferedNameIsPlainAndVisible)
{
    struct Case {
        std::string_view suggested, offered;
    } const cases[] = {
        { "relatorio.csv", "relatorio.csv" },
        { "Extrato de março.pdf", "Extrato de março.pdf" },
        { ".bashrc", "bashrc" },
        { "...profile", "profile" },
        { "../../.config/autostart/evil.desktop", "evil.desktop" },
        { "C:\\Users\\x\\evil.exe", "evil.exe" },
        { "folder/", "download" },
        { "..", "download" },
        { "", "download" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(offered_name(c.suggested), c.offered);
    }
}

// Stands in for the save dialog: records what it was asked and answers as
// told.
struct FakeChooser final : SaveChooser {
    struct Asked {
        GtkWindow* parent;
        std::string name, folder;
    };
    std::vector<Asked> asked;
    std::optional<std::string> answer;

    void choose(GtkWindow* parent, std::string const& name, std::string const& folder, Done done) override
    {
        asked.push_back({ parent, name, folder });
        done(answer);
    }
};

TEST(Downloads, TheUserChoosesWhereEachDownloadGoes)
{
    FakeChooser chooser;
    std::vector<std::optional<std::string>> decided;
    auto record = [&](std::optional<std::string> path) { decided.push_back(std::move(path)); };

    chooser.answer = "/home/user/Downloads/relatorio (1).csv";
    ask_where_to_save(chooser, nullptr, "relatorio.csv", record);
    chooser.answer = std::nullopt; // the user cancelled the dialog
    ask_where_to_save(chooser, nullptr, ".bashrc", record);

    ASSERT_EQ(chooser.asked.size(), 2u);
    EXPECT_EQ(chooser.asked[0].name, "relatorio.csv");
    EXPECT_EQ(chooser.asked[1].name, "bashrc");
    for (auto const& asked : chooser.asked)
        EXPECT_EQ(asked.folder, downloads_folder());
    EXPECT_EQ(decided,
        (std::vector<std::optional<std::string>> { "/home/user/Downloads/relatorio (1).csv", std::nullopt }));
}

}
