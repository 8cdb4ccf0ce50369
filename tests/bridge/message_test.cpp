// The relay's message as the native handler reads it, before any policy
// check: no window needed.

#include "shell/bridge/message.h"

#include <gtest/gtest.h>

using namespace corvalto;

TEST(BridgeMessage, ReadsTheRelaysCallAndRefusesAnythingElse)
{
    auto call = shell::bridge::parse_bridge_message(
        R"({"command":"versao_app","args":{"a":[1]},"frame":{"origin":"corvalto://localhost","url":"corvalto://localhost/x","top":true}})");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->command, "versao_app");
    EXPECT_EQ(call->args, nlohmann::json::parse(R"({"a":[1]})"));
    EXPECT_EQ(call->frame.origin, "corvalto://localhost");
    EXPECT_EQ(call->frame.url, "corvalto://localhost/x");
    EXPECT_TRUE(call->frame.is_top);

    // Absent arguments are an empty object, absent frame fields empty or false.
    auto bare = shell::bridge::parse_bridge_message(R"({"command":"","frame":{}})");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(bare->command, "");
    EXPECT_EQ(bare->args, nlohmann::json::object());
    EXPECT_EQ(bare->frame.origin, "");
    EXPECT_EQ(bare->frame.url, "");
    EXPECT_FALSE(bare->frame.is_top);
    auto odd_args = shell::bridge::parse_bridge_message(R"({"command":"x","args":[null,"y"],"frame":{}})");
    ASSERT_TRUE(odd_args);
    EXPECT_EQ(odd_args->args, nlohmann::json::parse(R"([null,"y"])"));

    for (auto malformed : {
             "", "not json", R"({"command":"x","frame":{})", "[]", "null", R"("versao_app")", "42",
             R"({"frame":{}})", R"({"command":null,"frame":{}})", R"({"command":7,"frame":{}})",
             R"({"command":["versao_app"],"frame":{}})", R"({"command":"x"})", R"({"command":"x","frame":null})",
             R"({"command":"x","frame":"corvalto://localhost"})", R"({"command":"x","frame":[]})",
             R"({"command":"x","frame":{"origin":null}})", R"({"command":"x","frame":{"origin":1}})",
             R"({"command":"x","frame":{"url":{}}})", R"({"command":"x","frame":{"top":"true"}})",
             R"({"command":"x","frame":{"top":1}})", "{\"command\":\"\xff\",\"frame\":{}}" }) {
        SCOPED_TRACE(malformed);
        auto refused = shell::bridge::parse_bridge_message(malformed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "the page bridge received a malformed call");
    }
}
