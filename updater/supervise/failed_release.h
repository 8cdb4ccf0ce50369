#pragma once

#include <corvalto/error.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The release that did not start after an update, remembered in the user's
// state folder so that the same version is not installed again.
namespace corvalto::updater::supervise {

// The record's file in the user's state folder (log::user_state_folder): the version on the first line, why
// it failed on the second.
inline constexpr char const* failed_release_file = "failed-release";

struct FailedRelease {
    std::string version; // canonical version text
    std::string reason;
};

// The record's text; none unless its first line is a version. At most 4 KiB
// is read.
std::optional<FailedRelease> parse_failed_release(std::string_view text);
// The record in `folder`: only a regular file of this user counts.
std::optional<FailedRelease> read_failed_release(std::filesystem::path const& folder);

// Replaces the record in `folder` (made when missing, mode 0700) as a whole:
// the file is written beside it, flushed and renamed into place.
Result<void> record_failed_release(std::filesystem::path const& folder, FailedRelease const&);

// Why an installation of `version` is refused once it is on record.
std::string refusal_text(std::string_view version);

}
