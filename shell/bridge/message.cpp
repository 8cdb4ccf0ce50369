#include "shell/bridge/message.h"

namespace corvalto::shell::bridge {

namespace {

using nlohmann::json;

std::unexpected<Error> malformed()
{
    return fail(std::string(malformed_call_text));
}

// A field of `object`: absent reads as `fallback`, another type fails.
template<typename T>
Result<T> typed_field(json const& object, char const* name, T fallback, bool (json::*has_type)() const noexcept)
{
    auto field = object.find(name);
    if (field == object.end())
        return fallback;
    if (!((*field).*has_type)())
        return malformed();
    return field->get<T>();
}

}

Result<BridgeMessage> parse_bridge_message(std::string_view json_text)
{
    if (json_text.size() > max_message_bytes)
        return fail(std::string(oversized_call_text));
    auto request = json::parse(json_text, nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return malformed();
    auto command = request.find("command");
    auto frame = request.find("frame");
    if (command == request.end() || !command->is_string() || frame == request.end() || !frame->is_object())
        return malformed();

    BridgeMessage message;
    message.command = command->get<std::string>();
    if (request.contains("args"))
        message.args_text = TRY(typed_field(request, "args", std::string(), &json::is_string));
    message.frame.origin = TRY(typed_field(*frame, "origin", std::string(), &json::is_string));
    message.frame.url = TRY(typed_field(*frame, "url", std::string(), &json::is_string));
    message.frame.is_top = TRY(typed_field(*frame, "top", false, &json::is_boolean));
    return message;
}

Result<nlohmann::json> parse_call_arguments(std::optional<std::string> const& args_text)
{
    if (!args_text)
        return json::object();
    auto args = json::parse(*args_text, nullptr, false);
    if (args.is_discarded())
        return malformed();
    return args;
}

}
