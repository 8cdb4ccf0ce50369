// What the update's supervisor and the program that it starts read: the
// record of a failed release (a file in the user's state folder), the
// supervisor's command line, and the health channel's descriptor number (an
// environment variable).
// Input: the record's text and the variable's value; the same bytes split
// at NUL bytes are the command line.

#include "fuzz_support.h"
#include "updater/supervise/command.h"
#include "updater/supervise/failed_release.h"
#include "updater/supervise/health.h"

#include <string>
#include <vector>

using namespace corvalto::updater::supervise;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto const text = corvalto::fuzz::as_text(data, size);

    if (auto record = parse_failed_release(text)) {
        // The version is canonical, the reason one line: written back as a
        // record, it reads the same.
        FUZZ_CHECK(record->reason.find('\n') == std::string::npos);
        auto again = parse_failed_release(record->version + "\n" + record->reason + "\n");
        FUZZ_CHECK(again && again->version == record->version && again->reason == record->reason);
    }

    if (auto fd = parse_health_fd(text))
        FUZZ_CHECK(*fd > 2 && std::to_string(*fd) == text);

    std::vector<std::string> argv;
    for (std::string_view rest = text; argv.size() < 64;) {
        auto const nul = rest.find('\0');
        argv.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos)
            break;
        rest.remove_prefix(nul + 1);
    }
    if (auto start = parse_supervisor_command(argv)) {
        // What is read is what the program would write.
        auto again = parse_supervisor_command(supervisor_command(argv[0], *start));
        FUZZ_CHECK(again && again->bundle == start->bundle && again->program == start->program
            && again->kept == start->kept && again->from_version == start->from_version
            && again->to_version == start->to_version && again->deadline == start->deadline
            && again->arguments == start->arguments);
    }
    return 0;
}
