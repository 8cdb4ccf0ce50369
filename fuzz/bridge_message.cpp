// The page bridge's calls: the JSON text the relay posts to the native
// handler. Page scripts choose the command and its arguments.
// Input: the message text.

#include "fuzz_support.h"
#include "shell/bridge/message.h"

using namespace corvalto::shell::bridge;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    auto message = parse_bridge_message(corvalto::fuzz::as_text(data, size));
    if (!message) {
        FUZZ_CHECK(message.error().message == malformed_call_text);
        return 0;
    }
    // A call read once reads the same when written out as the relay writes it.
    nlohmann::json written {
        { "command", message->command },
        { "args", message->args },
        { "frame", { { "origin", message->frame.origin }, { "url", message->frame.url }, { "top", message->frame.is_top } } },
    };
    auto again = parse_bridge_message(written.dump());
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->command == message->command && again->args == message->args);
    FUZZ_CHECK(again->frame.origin == message->frame.origin && again->frame.url == message->frame.url
        && again->frame.is_top == message->frame.is_top);
    return 0;
}
