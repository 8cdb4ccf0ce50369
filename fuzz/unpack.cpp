// Packages from the update server (gzip-compressed tar), each unpacked into
// a fresh scratch folder that is removed again.
// Input: the package bytes.

#include "updater/install/unpack.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

using namespace corvalto::updater::install;
namespace fs = std::filesystem;

namespace {

fs::path scratch_root;

// Removes a tree whatever modes the package gave its folders; links are
// removed, never followed.
void remove_tree(fs::path const& path)
{
    std::error_code ignored;
    if (fs::symlink_status(path, ignored).type() == fs::file_type::directory) {
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto const& entry : fs::directory_iterator(path, ignored))
            remove_tree(entry.path());
    }
    fs::remove(path, ignored);
}

void remove_scratch_root() { remove_tree(scratch_root); }

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char const* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "corvalto-fuzz-unpack-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()));
    scratch_root = pattern;
    std::atexit(remove_scratch_root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string pattern = (scratch_root / "run-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()));
    fs::path run = pattern;
    fs::path staging = run / "staging";
    fs::create_directory(staging);

    (void)unpack_package(std::span(data, size), staging);

    // Nothing lands beside the staging folder.
    size_t beside = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(run))
        ++beside;
    FUZZ_CHECK(beside == 1);

    remove_tree(run);
    FUZZ_CHECK(!fs::exists(fs::symlink_status(run)));
    return 0;
}
