/*
 * Builds the fixed lists of permissions a capability may name and resolves a written identifier to
 * its command key and effect. Each catalogue is a function-local static, built on first use and
 * only read afterwards, so the references handed out stay valid. A lookup picks one catalogue by
 * prefix, scans it in order and returns a copy.
 */
#include "shell/policy/catalogue.h"

#include <algorithm>

namespace corvalto::shell::policy {

namespace {

std::string hyphenate(std::string_view name)
{
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Keys keep underscores while identifiers get hyphens: module "window" with "start_dragging" gives
// the key "plugin:window|start_dragging" and the identifiers "allow-start-dragging" and
// "deny-start-dragging". The name is passed apart from the module because the two can differ, as
// in "core:window".
Catalogue module_catalogue(std::string name, std::string_view module, std::initializer_list<std::string_view> commands,
    bool allows_are_default)
{
    Catalogue catalogue { std::move(name), {}, {} };
    for (auto command : commands) {
        std::string key = "plugin:" + std::string(module) + "|" + std::string(command);
        for (auto effect : { Effect::Allow, Effect::Deny })
            catalogue.permissions.push_back({ permission_identifier(effect, command), key, effect });
        if (allows_are_default)
            catalogue.default_set.push_back(permission_identifier(Effect::Allow, command));
    }
    return catalogue;
}

std::optional<Permission> find_in(Catalogue const& catalogue, std::string_view identifier)
{
    for (auto const& permission : catalogue.permissions)
        if (permission.identifier == identifier)
            return permission;
    return std::nullopt;
}

}

std::string permission_identifier(Effect effect, std::string_view command_name)
{
    return (effect == Effect::Allow ? "allow-" : "deny-") + hyphenate(command_name);
}

Catalogue const& own_catalogue()
{
    static Catalogue const catalogue = [] {
        Catalogue c { "", {}, {} };
        for (auto command : own_commands)
            for (auto effect : { Effect::Allow, Effect::Deny })
                c.permissions.push_back({ permission_identifier(effect, command), std::string(command), effect });
        return c;
    }();
    return catalogue;
}

Catalogue const& updater_catalogue()
{
    static Catalogue const catalogue
        = module_catalogue("updater", "updater", { "check", "download", "install", "download_and_install" }, true);
    return catalogue;
}

Catalogue const& window_catalogue()
{
    // The module's default set is not carried: nothing of it is granted here.
    static Catalogue const catalogue
        = module_catalogue("core:window", "window", { "start_dragging", "internal_toggle_maximize" }, false);
    return catalogue;
}

std::optional<Permission> find_permission(std::string_view identifier)
{
    for (auto const* catalogue : { &updater_catalogue(), &window_catalogue() }) {
        auto const& prefix = catalogue->name;
        // The size test demands text after the colon and keeps the index in range. A matching
        // prefix settles the catalogue, so an unknown "updater:" name yields nothing instead of
        // falling through to the program's own list.
        if (identifier.size() > prefix.size() + 1 && identifier.starts_with(prefix)
            && identifier[prefix.size()] == ':')
            return find_in(*catalogue, identifier.substr(prefix.size() + 1));
    }
    return find_in(own_catalogue(), identifier);
}

}
