// corvalto-update verify: checks a package's minisign signature exactly as
// the updater does before installing it.

#include "mapped_file.h"
#include "options.h"
#include "report.h"
#include "text_argument.h"
#include "verbs.h"

#include "updater/verify/minisign.h"

#include <memory>

namespace corvalto::tool {

namespace {

// The piece of a prehashed package read and hashed at a time: 64 KiB keeps
// pace with minisign; 128 KiB and more took about a quarter longer in all,
// the difference spent in the kernel's copy, and smaller pieces gained nothing.
constexpr size_t piece_bytes = 64 * 1024;

Result<void> check_package(PackageFile const& package, std::string_view signature, std::string_view pubkey,
    std::string_view version, updater::RequireSignedVersion require)
{
    auto check = TRY(updater::SignatureCheck::create(signature, pubkey, version, require));
    if (!check.is_prehashed()) {
        // The signature covers the bytes themselves: verified whole, from
        // the file's mapping.
        auto mapped = TRY(MappedFile::map(package));
        return check.finish(mapped.bytes());
    }
    // The signature covers the package's digest: one pass through a small
    // buffer, so memory stays the same whatever the package's size.
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(piece_bytes);
    TRY(package.read_pieces({ buffer.get(), piece_bytes }, [&](std::span<uint8_t const> piece) { check.update(piece); }));
    return check.finish();
}

}

int verify(ParsedOptions const& options)
{
    auto signature = load_text_argument(*options.value("--signature"));
    if (!signature)
        return report_failure(signature.error());
    auto pubkey = load_text_argument(*options.value("--pubkey"));
    if (!pubkey)
        return report_failure(pubkey.error());
    auto package = PackageFile::open(std::string(*options.value("--package")));
    if (!package)
        return report_failure(package.error());

    auto require = options.flag("--require-signed-version") ? updater::RequireSignedVersion::Yes : updater::RequireSignedVersion::No;
    auto verified = check_package(*package, *signature, *pubkey, *options.value("--version"), require);
    if (!verified)
        return report_failure(verified.error());
    return exit_ok;
}

}
