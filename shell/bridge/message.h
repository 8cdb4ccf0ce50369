#pragma once

// Reading one call as the relay posts it to the native handler. Plain C++,
// no toolkit: the page bridge hands over the message text and gets the call
// back, or the one answer a malformed call gets.

#include "shell/policy/access_policy.h"

#include <corvalto/error.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace corvalto::shell::bridge {

// The answer to a call that is not what the relay sends.
inline constexpr std::string_view malformed_call_text = "the page bridge received a malformed call";

// {"command": "...", "args": ..., "frame": {"origin": "...", "url": "...", "top": true}}
struct BridgeMessage {
    std::string command;       // exactly as the page sent it
    nlohmann::json args;       // an empty object when the call carries none
    policy::CallerFrame frame; // what the relay saw of the calling frame
};

// The message must be a JSON object with a text `command` and an object
// `frame`; a frame field that is present must have its type (text `origin`
// and `url`, true-or-false `top`), an absent one is empty or false. Anything
// else fails with malformed_call_text. Never throws.
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);

}
