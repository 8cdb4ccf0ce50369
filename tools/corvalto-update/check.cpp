// corvalto-update check: asks the update server whether a newer release is
// offered, exactly as the app's update check does. Prints null or the
// release's version as a JSON string; with --json, null or what a release
// script needs to know of the offered release, as one JSON object.

#include "options.h"
#include "release_check.h"
#include "report.h"
#include "verbs.h"

#include "updater/verify/minisign.h"

namespace corvalto::tool {

namespace {

// The offered release as a script reads it. The signature is only read here,
// not verified: its trusted comment is what the signer wrote, and becomes
// trusted once a download has verified it.
Result<nlohmann::json> describe_release(updater::ReleaseDescription const& release)
{
    auto signature = TRY(updater::describe_signature(release.signature));
    auto const& date = release.raw_manifest.is_object() ? release.raw_manifest.value("pub_date", nlohmann::json(nullptr)) : nlohmann::json(nullptr);
    return nlohmann::json {
        { "version", release.version.to_string() },
        { "url", release.download_url },
        { "key_id", signature.key_id },
        { "trusted_comment", signature.trusted_comment },
        { "pub_date", release.pub_date ? date : nlohmann::json(nullptr) },
    };
}

}

int check(ParsedOptions const& options)
{
    auto release = check_release(options);
    if (!release)
        return report_failure(release.error());
    if (!options.flag("--json") || !*release)
        return print_answer(*release);
    auto description = describe_release(**release);
    if (!description)
        return report_failure(description.error());
    std::printf("%s\n", description->dump().c_str());
    return exit_ok;
}

extern "C" int corvalto_update_verb(ParsedOptions const& options)
{
    return check(options);
}

}
