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
        FUZZ_CHECK(message.error().message == (size > max_message_bytes ? oversized_call_text : malformed_call_text));
        return 0;
    }
    FUZZ_CHECK(size <= max_message_bytes);
    auto args = parse_call_arguments(message->args_text);
    FUZZ_CHECK(args || args.error().message == malformed_call_text);

    // A call read once reads the same when written out as the relay writes
    // it (and the written form fits: it spells out absent frame fields).
    nlohmann::json written {
        { "command", message->command },
        { "frame", { { "origin", message->frame.origin }, { "url", message->frame.url }, { "top", message->frame.is_top } } },
    };
    if (message->args_text)
        written["args"] = *message->args_text;
    auto text = written.dump();
    if (text.size() > max_message_bytes)
        return 0;
    auto again = parse_bridge_message(text);
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->command == message->command && again->args_text == message->args_text);
    FUZZ_CHECK(again->frame.origin == message->frame.origin && again->frame.url == message->frame.url
        && again->frame.is_top == message->frame.is_top);
    return 0;
}
