// The relay's message as the native handler reads it, before any policy
// check: no window needed.

#include "shell/bridge/message.h"

#include <gtest/gtest.h>

using namespace corvalto;
using shell::bridge::max_message_bytes;

TEST(BridgeMessage, ReadsTheRelaysCallAndRefusesAnythingElse)
{
    auto call = shell::bridge::parse_bridge_message(
        R"({"command":"versao_app","args":"{\"a\":[1]}","frame":{"origin":"corvalto://localhost","url":"corvalto://localhost/x","top":true}})");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->command, "versao_app");
    EXPECT_EQ(call->args_text, R"({"a":[1]})");
    EXPECT_EQ(call->frame.origin, "corvalto://localhost");
    EXPECT_EQ(call->frame.url, "corvalto://localhost/x");
    EXPECT_TRUE(call->frame.is_top);

    // Absent arguments are none, absent frame fields empty or false.
    auto bare = shell::bridge::parse_bridge_message(R"({"command":"","frame":{}})");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(bare->command, "");
    EXPECT_EQ(bare->args_text, std::nullopt);
    EXPECT_EQ(bare->frame.origin, "");
    EXPECT_EQ(bare->frame.url, "");
    EXPECT_FALSE(bare->frame.is_top);
    // The arguments' text is not read with the call: text that is no JSON
    // passes here, and fails only when the arguments are read.
    auto unread = shell::bridge::parse_bridge_message(R"({"command":"x","args":"[1,","frame":{}})");
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->args_text, "[1,");

    for (auto malformed : {
             "", "not json", R"({"command":"x","frame":{})", "[]", "null", R"("versao_app")", "42",
             R"({"frame":{}})", R"({"command":null,"frame":{}})", R"({"command":7,"frame":{}})",
             R"({"command":["versao_app"],"frame":{}})", R"({"command":"x"})", R"({"command":"x","frame":null})",
             R"({"command":"x","frame":"corvalto://localhost"})", R"({"command":"x","frame":[]})",
             R"({"command":"x","frame":{"origin":null}})", R"({"command":"x","frame":{"origin":1}})",
             R"({"command":"x","frame":{"url":{}}})", R"({"command":"x","frame":{"top":"true"}})",
             R"({"command":"x","frame":{"top":1}})", "{\"command\":\"\xff\",\"frame\":{}}",
             // The arguments travel as JSON text, never as a value.
             R"({"command":"x","args":{},"frame":{}})", R"({"command":"x","args":null,"frame":{}})",
             R"({"command":"x","args":[1],"frame":{}})" }) {
        SCOPED_TRACE(malformed);
        auto refused = shell::bridge::parse_bridge_message(malformed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "the page bridge received a malformed call");
    }
}

TEST(BridgeMessage, RefusesAMessageOverTheLimitBeforeReadingIt)
{
    auto message_of_size = [](std::size_t size, char filler) {
        std::string head = R"({"command":"versao_app","frame":{},"args":")";
        std::string tail = "\"}";
        return head + std::string(size - head.size() - tail.size(), filler) + tail;
    };
    struct Case {
        std::string label;
        std::string text;
        std::optional<std::string> error; // none: read
    };
    Case const cases[] = {
        { "at the limit", message_of_size(max_message_bytes, '1'), std::nullopt },
        { "one byte over", message_of_size(max_message_bytes + 1, '1'),
            "the page bridge refused a call larger than 8 KiB" },
        { "far over", message_of_size(100 * max_message_bytes, '1'), "the page bridge refused a call larger than 8 KiB" },
        // Not JSON at all: the size is all that is looked at.
        { "over and malformed", std::string(max_message_bytes + 1, '['),
            "the page bridge refused a call larger than 8 KiB" },
        { "under and malformed", std::string(max_message_bytes, '['), "the page bridge received a malformed call" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = shell::bridge::parse_bridge_message(c.text);
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, *c.error);
        } else {
            EXPECT_TRUE(read) << read.error().message;
        }
    }
}

TEST(BridgeMessage, ArgumentsAreReadFromTheirText)
{
    EXPECT_EQ(shell::bridge::parse_call_arguments(std::nullopt), nlohmann::json::object());
    for (auto text : { "{}", R"({"x":1,"nested":{"a":[1,null]}})", "[null,\"y\"]", "null", "7", "\"texto\"" }) {
        SCOPED_TRACE(text);
        auto args = shell::bridge::parse_call_arguments(std::string(text));
        ASSERT_TRUE(args) << args.error().message;
        EXPECT_EQ(*args, nlohmann::json::parse(text));
    }
    for (auto text : { "", "[1,", "{'x':1}", "undefined", "\xff" }) {
        SCOPED_TRACE(text);
        auto args = shell::bridge::parse_call_arguments(std::string(text));
        ASSERT_FALSE(args);
        EXPECT_EQ(args.error().message, "the page bridge received a malformed call");
    }
}
