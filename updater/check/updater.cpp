#include "updater/updater.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace corvalto::updater {

Result<std::filesystem::path> current_executable()
{
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0)
        return fail_os(errno);
    buffer.resize(size_t(length));
    return std::filesystem::path(buffer);
}

Result<Updater> Updater::create(UpdaterConfig config, Version current, std::filesystem::path executable)
{
    if (config.endpoints.empty())
        return fail(no_endpoints_message);
    auto bundle = TRY(updater::installed_bundle_path(executable));
    return Updater(std::move(config), std::move(current), std::move(bundle));
}

}
