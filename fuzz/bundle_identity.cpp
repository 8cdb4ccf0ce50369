// The identity file (Info.plist) of an application folder, read in either
// layout: the installed folder's and the one an update package brings.
// Input: the file's text.

#include "updater/install/bundle_identity.h"
#include "fuzz_support.h"

using namespace corvalto::updater::install;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    for (auto layout : { BundleLayout::Flat, BundleLayout::MacOS }) {
        auto identity = parse_bundle_identity(corvalto::fuzz::as_text(data, size), layout, "`folder`");
        if (!identity) {
            FUZZ_CHECK(identity.error().message.starts_with("`folder` is not an application folder: "));
            continue;
        }
        FUZZ_CHECK(!identity->bundle_id.empty());
        FUZZ_CHECK(identity->bundle_id.find_first_not_of(
                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.")
            == std::string::npos);
        // The executable stays inside the folder, at the layout's place.
        auto const& executable = identity->executable;
        FUZZ_CHECK(executable.is_relative());
        FUZZ_CHECK(executable.parent_path() == (layout == BundleLayout::Flat ? "" : "Contents/MacOS"));
        auto const name = executable.filename().native();
        FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos);
    }
    return 0;
}
