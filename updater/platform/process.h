#pragma once

#include "updater/platform/platform.h"

#include <string>
#include <vector>

namespace corvalto::updater::platform {

enum class PathSearch { No,
    Yes };
enum class CaptureOutput { No,
    Yes };

// Starts argv[0] with argv and the current environment, waits for it; why it
// could not be started or waited for otherwise.
Result<CommandOutcome> run_command(std::vector<std::string> const& argv, PathSearch, CaptureOutput);

// Starts argv[0] with argv and does not wait; why it could not start
// otherwise (posix_spawn reports a failed exec too).
Result<void> spawn_command(std::vector<std::string> const& argv, PathSearch);

}
