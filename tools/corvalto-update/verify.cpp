// corvalto-update verify: checks a package's minisign signature exactly as
// the updater does before installing it.

#include "options.h"
#include "verbs.h"

#include "updater/verify/minisign.h"

namespace corvalto::tool {

namespace {

constexpr std::string_view verify_usage
    = "corvalto-update verify --package FILE --signature SIG --pubkey KEY --version V [--require-signed-version]";

}

int verify(std::span<char const* const> args)
{
    auto options = parse_options(args, {
        { "--package", OptionKind::Value },
        { "--signature", OptionKind::Value },
        { "--pubkey", OptionKind::Value },
        { "--version", OptionKind::Value },
        { "--require-signed-version", OptionKind::Flag },
    });
    if (!options)
        return report_usage(options.error().message, verify_usage);
    for (auto name : { "--package", "--signature", "--pubkey", "--version" })
        if (!options->value(name))
            return report_usage(std::string("missing ") + name, verify_usage);

    auto signature = load_text_argument(*options->value("--signature"));
    if (!signature)
        return report_failure(signature.error());
    auto pubkey = load_text_argument(*options->value("--pubkey"));
    if (!pubkey)
        return report_failure(pubkey.error());
    auto package = MappedFile::open(std::string(*options->value("--package")));
    if (!package)
        return report_failure(package.error());

    auto require = options->flag("--require-signed-version") ? updater::RequireSignedVersion::Yes : updater::RequireSignedVersion::No;
    auto verified = updater::verify_signature(package->bytes(), *signature, *pubkey, *options->value("--version"), require);
    if (!verified)
        return report_failure(verified.error());
    return exit_ok;
}

}
