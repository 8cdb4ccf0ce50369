// A line of the update log, from texts the update server can choose: the
// offered version and a failure text that may quote its package address.
// Input: the version, NUL, the failure text.

#include "fuzz_support.h"
#include "updater/log/line.h"

#include <algorithm>
#include <corvalto/utf8.h>

using namespace corvalto;
using namespace corvalto::updater::log;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto [version, failure] = fuzz::split<2>(fuzz::as_text(data, size));
    auto const line = format_line({ .step = Step::Download,
                                      .from = "1.0.3",
                                      .to = std::string(version),
                                      .bytes = size,
                                      .failure = std::string(failure) },
        std::chrono::system_clock::time_point());

    // One event, one line of seven fields, readable as UTF-8, bounded.
    FUZZ_CHECK(line.ends_with('\n') && std::ranges::count(line, '\n') == 1);
    FUZZ_CHECK(std::ranges::count(line, '\t') == 6);
    FUZZ_CHECK(std::ranges::none_of(line, [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7f;
    }));
    FUZZ_CHECK(is_utf8(line));
    FUZZ_CHECK(line.size() <= 256 + max_failure_bytes + 200);

    // Secrets go in one pass, and text without a URL stays as it is.
    auto const kept = without_url_secrets(failure);
    FUZZ_CHECK(without_url_secrets(kept) == kept);
    if (!failure.contains("://"))
        FUZZ_CHECK(kept == failure);
    return 0;
}
