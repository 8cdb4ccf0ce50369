#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalto::shell::policy {

// What a permission does to one command key.
enum class Effect { Allow,
    Deny };

struct Permission {
    std::string identifier; // as a capability names it, e.g. "allow-versao-app"
    std::string command_key; // e.g. "versao_app", "plugin:window|start_dragging"
    Effect effect;
};

// A named set of permissions. Catalogues only say what could be granted;
// nothing is granted until a capability lists a permission.
struct Catalogue {
    std::string name; // "" for the program's own catalogue
    std::vector<Permission> permissions;
    std::vector<std::string> default_set; // identifiers, empty when none
};

// The program's own commands, in the order the catalogue lists them.
inline constexpr std::string_view own_commands[] = { "versao_app", "verificar_atualizacao", "instalar_atualizacao" };

// "allow-" / "deny-" followed by the command name with `_` turned into `-`.
std::string permission_identifier(Effect effect, std::string_view command_name);

// The program's own catalogue: one allow/deny pair per command, no default
// set. Capabilities name these without a prefix.
Catalogue const& own_catalogue();

// The self-updater's catalogue ("updater:allow-check", ...): its default
// set holds the four allow permissions. This program grants none of them.
Catalogue const& updater_catalogue();

// The shell's window module as far as pages reach it: dragging and the
// maximise toggle that a double-click on a drag region sends.
Catalogue const& window_catalogue();

// Looks a capability's permission up: a bare identifier in the program's
// own catalogue, "updater:..." in the updater's, "core:window:..." in the
// window module's.
std::optional<Permission> find_permission(std::string_view identifier);

}
