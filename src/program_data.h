#pragma once

#include "shell/assets.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// What each build of the program carries in memory, generated at build time
// by tools/embed-asset and tools/updater-settings-check (see
// corvalto_add_program).
namespace corvalto {

// The asset table: one entry, "/index.html", the start page.
std::span<shell::EmbeddedAsset const> program_assets();

// The window icon: 32 x 32 RGBA pixels (4096 bytes).
std::span<uint8_t const> program_window_icon();
inline constexpr int window_icon_size = 32;

// The message the updater refuses this build's updater section with, or none
// when it accepts it.
std::optional<std::string_view> program_updater_settings_failure();

// How long a version this build installs has to report a healthy start
// before the previous one is put back.
std::chrono::milliseconds program_health_deadline();

}
