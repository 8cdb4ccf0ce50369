#include "shell/bridge/message.h"

namespace corvalto::shell::bridge {

namespace {

using nlohmann::json;

std::unexpected<Error> malformed()
{
    return fail(std::string(malformed_call_text));
}

// A field of the frame: absent reads as `fallback`, another type fails.
template<typename T>
Result<T> frame_field(json const& frame, char const* name, T fallback, bool (json::*has_type)() const noexcept)
{
    auto field = frame.find(name);
    if (field == frame.end())
        return fallback;
    if (!((*field).*has_type)())
        return malformed();
    return field->get<T>();
}

}

Result<BridgeMessage> parse_bridge_message(std::string_view json_text)
{
    auto request = json::parse(json_text, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return malformed();
    auto command = request.find("command");
    auto frame = request.find("frame");
    if (command == request.end() || !command->is_string() || frame == request.end() || !frame->is_object())
        return malformed();

    BridgeMessage message;
    message.command = command->get<std::string>();
    auto args = request.find("args");
    message.args = args == request.end() ? json::object() : *args;
    message.frame.origin = TRY(frame_field(*frame, "origin", std::string(), &json::is_string));
    message.frame.url = TRY(frame_field(*frame, "url", std::string(), &json::is_string));
    message.frame.is_top = TRY(frame_field(*frame, "top", false, &json::is_boolean));
    return message;
}

}
