#include "shell/system_opener.h"

#include <glib.h>

namespace corvalto::shell {

XdgOpener::XdgOpener(std::span<EnvironmentVariable const> restored)
    : m_restored(restored.begin(), restored.end())
{
}

void XdgOpener::open(std::string const& address)
{
    // Exactly one argument: the address can never be read as an option or
    // split into several words.
    char* argv[] = { const_cast<char*>("xdg-open"), const_cast<char*>(address.c_str()), nullptr };
    char** inherited = g_get_environ();
    std::vector<std::string> entries(inherited, inherited + g_strv_length(inherited));
    g_strfreev(inherited);
    entries = restored_environment(std::move(entries), m_restored);
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    GPid pid = 0;
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!g_spawn_async(nullptr, argv, envp.data(), flags, nullptr, nullptr, &pid, nullptr))
        return;
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

}
