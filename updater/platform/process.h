#pragma once

#include "updater/platform/platform.h"

#include <string>
#include <vector>

namespace corvalto::updater::platform {

enum class PathSearch { No, Yes };
enum class CaptureOutput { No, Yes };

// Starts argv[0] with argv and the current environment, waits for it.
CommandOutcome run_command(std::vector<std::string> const& argv, PathSearch, CaptureOutput);

// Starts argv[0] with argv and does not wait: 0, or the errno value of why it
// could not start (posix_spawn reports a failed exec too).
[[nodiscard]] int spawn_command(std::vector<std::string> const& argv, PathSearch);

}
