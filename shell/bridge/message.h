#pragma once

// Reading one call as the relay posts it to the native handler. Plain C++,
// no toolkit: the page bridge hands over the message text and gets the call
// back, or the one answer a malformed call gets.

#include "shell/policy/access_policy.h"

#include <corvalto/error.h>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvalto::shell::bridge {

// The answer to a call that is not what the relay sends.
inline constexpr std::string_view malformed_call_text = "the page bridge received a malformed call";

// The most a call may carry, as the relay posts it (UTF-8 bytes): the
// commands take no arguments, so a few KiB leave room for the frame's
// address. The relay refuses larger calls; the handler refuses larger
// messages before reading them.
inline constexpr std::size_t max_message_bytes = 8 * 1024;
inline constexpr std::string_view oversized_call_text = "the page bridge refused a call larger than 8 KiB";

// {"command": "...", "args": "<JSON text>", "frame": {"origin": "...", "url": "...", "top": true}}
// The arguments stay text until the caller has been judged.
struct BridgeMessage {
    std::string command; // exactly as the page sent it
    std::optional<std::string> args_text; // none when the call carries no arguments
    policy::CallerFrame frame; // what the relay saw of the calling frame
};

// A message longer than max_message_bytes fails with oversized_call_text
// before any of it is read. Otherwise it must be a JSON object with a text
// `command` and an object `frame`, and `args`, when present, text; a frame
// field that is present must have its type (text `origin` and `url`,
// true-or-false `top`), an absent one is empty or false. Anything else
// fails with malformed_call_text. Never throws.
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);

// The call's arguments read from their text: an empty object when there
// is none; text that is not JSON fails with malformed_call_text.
Result<nlohmann::json> parse_call_arguments(std::optional<std::string> const& args_text);

}
