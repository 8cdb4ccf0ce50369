#include "shell/system_opener.h"

#include <glib.h>

namespace corvalto::shell {

void XdgOpener::open(std::string const& address)
{
    // Exactly one argument: the address can never be read as an option or
    // split into several words.
    char* argv[] = { const_cast<char*>("xdg-open"), const_cast<char*>(address.c_str()), nullptr };
    GPid pid = 0;
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, &pid, nullptr))
        return;
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

}
