#include "updater/updater.h"

namespace corvalto::updater {

Result<Updater> Updater::create(UpdaterConfig config, Version current, std::filesystem::path executable)
{
    if (config.endpoints.empty())
        return fail(no_endpoints_message);
    auto bundle = TRY(updater::installed_bundle_path(executable));
    return Updater(std::move(config), std::move(current), std::move(bundle));
}

}
