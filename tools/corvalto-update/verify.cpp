// corvalto-update verify: checks a package's minisign signature exactly as
// the updater does before installing it.

#include "options.h"
#include "verbs.h"

#include "updater/verify/minisign.h"

namespace corvalto::tool {

int verify(ParsedOptions const& options)
{
    auto signature = load_text_argument(*options.value("--signature"));
    if (!signature)
        return report_failure(signature.error());
    auto pubkey = load_text_argument(*options.value("--pubkey"));
    if (!pubkey)
        return report_failure(pubkey.error());
    auto package = MappedFile::open(std::string(*options.value("--package")));
    if (!package)
        return report_failure(package.error());

    auto require = options.flag("--require-signed-version") ? updater::RequireSignedVersion::Yes : updater::RequireSignedVersion::No;
    auto verified = updater::verify_signature(package->bytes(), *signature, *pubkey, *options.value("--version"), require);
    if (!verified)
        return report_failure(verified.error());
    return exit_ok;
}

}
