/*
 * Feeds literal JSON texts to parse_message and checks that the right alternative of the returned
 * variant comes out, or else an error with a text. Further cases pin down which window labels and
 * page addresses are accepted, and the exact JavaScript call that event_script builds from a name
 * and a payload. The cases share no state, so their order does not matter.
 */
#include "pages/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace quaylight::linux_shell::bridge {
namespace {

using nlohmann::json;

TEST(BridgeMessage, InvokeCarriesCommandAndArguments) {
    auto message = parse_message(
        R"({"kind":"invoke","command":"deploy_poll","args":{"serverId":1,"siteId":2}})");
    ASSERT_TRUE(message.has_value());
    // std::get throws when the message holds another alternative, so this line also checks the
    // kind.
    const auto& invoke = std::get<Invoke>(*message);
    EXPECT_EQ(invoke.command, "deploy_poll");
    EXPECT_EQ(invoke.args, json({{"serverId", 1}, {"siteId", 2}}));
}

TEST(BridgeMessage, MissingOrNullArgumentsBecomeAnEmptyObject) {
    for (const char* text : {R"({"kind":"invoke","command":"has_token"})",
                             R"({"kind":"invoke","command":"has_token","args":null})"}) {
        auto message = parse_message(text);
        ASSERT_TRUE(message.has_value()) << text;
        EXPECT_EQ(std::get<Invoke>(*message).args, json::object()) << text;
    }
}

TEST(BridgeMessage, ListenAndUnlistenNameTheEvent) {
    auto listen = parse_message(R"({"kind":"listen","event":"deploy-request"})");
    ASSERT_TRUE(listen.has_value());
    EXPECT_EQ(std::get<Listen>(*listen).event, "deploy-request");
    auto unlisten = parse_message(R"({"kind":"unlisten","event":"deploy-request"})");
    ASSERT_TRUE(unlisten.has_value());
    EXPECT_EQ(std::get<Unlisten>(*unlisten).event, "deploy-request");
}

TEST(BridgeMessage, MalformedMessagesAreRefusedWithAText) {
    const char* cases[] = {
        "",
        "not json",
        "[1,2]",
        R"("invoke")",
        R"({})",
        R"({"kind":1})",
        R"({"kind":"call","command":"x"})",
        R"({"kind":"invoke"})",
        R"({"kind":"invoke","command":7})",
        R"({"kind":"invoke","command":"x","args":[1]})",
        R"({"kind":"invoke","command":"x","args":"a"})",
        R"({"kind":"listen"})",
        R"({"kind":"unlisten","event":null})",
    };
    for (const char* text : cases) {
        auto message = parse_message(text);
        ASSERT_FALSE(message.has_value()) << text;
        EXPECT_FALSE(message.error().empty()) << text;
    }
    // With a readable command the error must name it. The loop has already refused a message of
    // this shape, so error() is read without a has_value() check.
    EXPECT_NE(parse_message(R"({"kind":"invoke","command":"set_token","args":[1]})")
                  .error()
                  .find("set_token"),
              std::string::npos);
}

TEST(BridgeSubscriptions, OnlyThePageWindowsMaySubscribe) {
    EXPECT_TRUE(may_subscribe("settings"));
    EXPECT_TRUE(may_subscribe("deploy-log"));
    // Labels are compared whole and by case: "Settings" and "deploy-log-2" both come close and are
    // refused.
    for (const char* label : {"", "Settings", "deploy-log-2", "automation-1", "main"}) {
        EXPECT_FALSE(may_subscribe(label)) << label;
    }
}

TEST(BridgeSubscriptions, OwnPagesAreThoseOfTheProgramsScheme) {
    EXPECT_TRUE(is_own_page("quaylight://localhost/index.html?view=settings"));
    EXPECT_TRUE(is_own_page("QUAYLIGHT://localhost/"));
    for (const char* uri : {"", "quaylight", "quaylight-x://localhost/", "https://quaylight/",
                            "about:blank", "file:///index.html", "quaylightx://a"}) {
        EXPECT_FALSE(is_own_page(uri)) << uri;
    }
}

TEST(BridgeEvents, ScriptPassesNameAndPayloadAsJson) {
    // The siteId is 2^64 - 1, which a signed integer or a double would not keep exactly. The last
    // bytes of siteName are U+2028, a line separator that older JavaScript does not allow raw
    // inside a string literal, so it must arrive as an escape.
    const json payload = {{"serverId", 3},
                          {"serverName", "a\"b</script>"},
                          {"siteId", 18446744073709551615u},
                          {"siteName", "caf\xc3\xa9\xe2\x80\xa8"}};
    EXPECT_EQ(
        event_script("deploy-request", payload),
        R"(window.__quaylight_event("deploy-request", {"serverId":3,"serverName":"a\"b</script>",)"
        R"("siteId":18446744073709551615,"siteName":"caf\u00e9\u2028"}))");
}

TEST(BridgeEvents, InvalidUtf8IsReplacedNotDropped) {
    // The json library's default dump throws on a byte such as 0xff; here it must become U+FFFD
    // with the text around it kept.
    const auto script = event_script("e", json("bad \xff byte"));
    EXPECT_EQ(script, "window.__quaylight_event(\"e\", \"bad \\ufffd byte\")");
}

}  // namespace
}  // namespace quaylight::linux_shell::bridge
