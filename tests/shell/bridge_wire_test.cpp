// The command bridge's parts that need no window: which documents may call, what a posted message
// must hold, what the page gets back, and what the page scheme serves.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/app_origin.h"
#include "platform/shell/bridge_message.h"
#include "platform/shell/page_request.h"

namespace kestrel::testing {
// Declared by hand instead of through a header; packaged_page_test.cpp repeats the same line, so a
// change to the signature has to be made in both.
const platform::PageAssets& fixture_page();
}

namespace {

using namespace kestrel;
using namespace kestrel::platform;

// The reference origin is taken from packaged_page_url, so this test also pins the address the
// page is loaded from. Scheme and host compare without regard to case, and path, query and
// fragment play no part.
TEST(AppOrigin, OnlyTheExactOriginMatches) {
  const std::string app = *origin_of(packaged_page_url("index.html"));
  EXPECT_EQ(app, "app://localhost");
  const std::pair<const char*, bool> cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/js/app.js?x=1#top", true},
      {"app://localhost", true},
      {"APP://LocalHost/index.html", true},
      {"app://localhost:1/index.html", false},
      {"app://localhost.evil.example/index.html", false},
      {"app://evil/index.html", false},
      {"app://localhost@evil/index.html", false},
      {"app:index.html", false},
      {"http://localhost/index.html", false},
      {"data:text/html,<p>x</p>", false},
      {"about:blank", false},
      {"file:///work/web/index.html", false},
      {"", false},
      {"not a uri", false},
  };
  for (const auto& [uri, same] : cases) EXPECT_EQ(is_same_origin(uri, app), same) << uri;
}

// Port 80 is dropped for http and 443 for https, while 18789 stays, so one origin has one spelling
// and can be compared as text. The host is lower-cased for the same reason.
TEST(AppOrigin, DefaultPortsAreLeftOut) {
  EXPECT_EQ(origin_of("http://127.0.0.1:18789/"), "http://127.0.0.1:18789");
  EXPECT_EQ(origin_of("http://127.0.0.1:80/x"), "http://127.0.0.1");
  EXPECT_EQ(origin_of("https://Example.COM:443/x"), "https://example.com");
  // A data: address has no host, and the answer is an empty optional, not an empty string that
  // could compare equal to another one.
  EXPECT_FALSE(origin_of("data:text/plain,hi").has_value());
}

TEST(BridgeCall, AWellFormedMessageGivesNameArgumentsAndPage) {
  auto call = parse_bridge_call(
      R"({"name":"save_settings","args":{"settings":{"notes":"中文"}},"page":"p1"})");
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->name, "save_settings");
  // Compared as parsed values, so spacing and key order do not matter but the nested text must
  // survive unchanged.
  EXPECT_EQ(call->args, Json::parse(R"({"settings":{"notes":"中文"}})"));
  EXPECT_EQ(call->page, "p1");

  // Names are passed on exactly as sent; missing arguments are an empty object, and arguments of
  // another kind are left for the command's own argument errors.
  auto bare = parse_bridge_call(R"({"name":" App_Info ","page":"p"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->name, " App_Info ");
  EXPECT_EQ(bare->args, Json::object());
  auto odd = parse_bridge_call(R"({"name":"x","args":[1,2],"page":"p"})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->args, Json::parse("[1,2]"));
}

// The checks run from the outside in: JSON text, then object, then command name, then page token.
// The whole error is compared, so any part of the message leaking into it, such as
// "secret-key-123" from the truncated second case, would fail here.
TEST(BridgeCall, MalformedMessagesAreRefusedWithoutEchoingThem) {
  // A member of the wrong type (name 7, page 1) gets the same error as a missing one, and an empty
  // page token counts as missing too.
  const std::pair<const char*, const char*> cases[] = {
      {"", "HOST_MESSAGE_INVALID|the message is not a JSON text"},
      {"{\"name\":\"secret-key-123\"", "HOST_MESSAGE_INVALID|the message is not a JSON text"},
      {"[\"app_info\"]", "HOST_MESSAGE_INVALID|the message is not a JSON object"},
      {"\"app_info\"", "HOST_MESSAGE_INVALID|the message is not a JSON object"},
      {"{\"args\":{},\"page\":\"p\"}", "HOST_MESSAGE_INVALID|the message has no command name"},
      {"{\"name\":7,\"page\":\"p\"}", "HOST_MESSAGE_INVALID|the message has no command name"},
      {"{\"name\":\"app_info\"}", "HOST_MESSAGE_INVALID|the message has no page token"},
      {"{\"name\":\"app_info\",\"page\":\"\"}",
       "HOST_MESSAGE_INVALID|the message has no page token"},
      {"{\"name\":\"app_info\",\"page\":1}", "HOST_MESSAGE_INVALID|the message has no page token"},
  };
  for (const auto& [text, error] : cases) {
    auto call = parse_bridge_call(text);
    ASSERT_FALSE(call.ok()) << text;
    EXPECT_EQ(call.error(), error) << text;
  }
}

TEST(BridgeReply, AnswersAreEnvelopedSoThePageCanTellValueFromError) {
  // Compared as text on purpose: "b" stays ahead of "a", so the payload has to go into the
  // envelope without its keys being sorted.
  EXPECT_EQ(bridge_reply("x", true, R"({"b":1,"a":[null]})"),
            R"({"ok":true,"value":{"b":1,"a":[null]}})");
  EXPECT_EQ(bridge_reply("x", true, "null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(Json::parse(bridge_reply("x", false, "Command x not found")),
            Json::parse(R"({"ok":false,"error":"Command x not found"})"));
}

// An answer given as a success turns into a rejection when its payload is not exactly one valid
// JSON text; a failure's payload is plain text and only needs escaping.
TEST(BridgeReply, EveryReplyIsOneJsonTextEvenForBadPayloads) {
  struct Case {
    bool ok;
    std::string payload;
    std::string error;  // what the page is rejected with
  };
  // "1 2" is two JSON values and "\xff" is not valid UTF-8, so both are refused as answers. In an
  // error text the bad byte is replaced instead, by U+FFFD, whose UTF-8 form is the bytes ef bf
  // bd.
  const Case cases[] = {
      {true, "{not json", "COMMAND_FAILED|cmd: the answer is not a JSON text"},
      {true, "", "COMMAND_FAILED|cmd: the answer is not a JSON text"},
      {true, "\"\xff\"", "COMMAND_FAILED|cmd: the answer is not a JSON text"},
      {true, "1 2", "COMMAND_FAILED|cmd: the answer is not a JSON text"},
      {false, "line one\nline \"two\"\\", "line one\nline \"two\"\\"},
      {false, "日志文件尚未生成，请重启应用后再导出。", "日志文件尚未生成，请重启应用后再导出。"},
      {false, "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    // Json::parse throws on anything but one complete JSON text, so a broken envelope fails the
    // test before its members are looked at.
    Json reply = Json::parse(bridge_reply("cmd", c.ok, c.payload));
    EXPECT_EQ(reply["ok"], false) << c.payload;
    EXPECT_EQ(reply["error"], c.error) << c.payload;
  }
}

// A token is an object whose single member holds a non-negative whole number. The string "7", the
// fraction 1.5 and an object with an extra member "x" are all refused with the same text, which
// CommandArgs later puts behind its own prefix naming the argument and the command.
TEST(ChannelToken, OnlyAChannelTokenNamesAChannel) {
  EXPECT_EQ(channel_id_of(Json::parse(R"({"$kestrelChannel":7})")).value(), 7u);
  for (const char* text :
       {R"({"$kestrelChannel":-1})", R"({"$kestrelChannel":"7"})", R"({"$kestrelChannel":1.5})",
        R"({"$kestrelChannel":7,"x":1})", R"({"id":7})", "7", "null", "\"channel\"", "[7]"}) {
    auto id = channel_id_of(Json::parse(text));
    ASSERT_FALSE(id.ok()) << text;
    EXPECT_EQ(id.error(), "expected an event channel (a hostPageApi.core.Channel)");
  }
}

TEST(PageRequest, ServesPackagedFilesWithTheirTypesAndNothingElse) {
  const auto& assets = kestrel::testing::fixture_page();
  struct Case {
    const char* host;
    const char* path;
    int status;
    std::string_view type;
  };
  // The path is percent-decoded before the lookup: the %E5%90%8D... entry becomes "/名前 with
  // space.css". An encoded slash, an encoded zero byte, the cut-off "%2" and the non-hex "%zz" all
  // end as a plain 404, as does any host but localhost, the empty one included.
  const Case cases[] = {
      {"localhost", "/index.html", 200, "text/html; charset=utf-8"},
      {"localhost", "/Mixed/Case.JS", 200, "text/javascript"},
      {"localhost", "/%E5%90%8D%E5%89%8D%20with%20space.css", 200, "text/css; charset=utf-8"},
      {"localhost", "/binary.bin", 200, "application/octet-stream"},
      {"localhost", "/nope.js", 404, "text/plain; charset=utf-8"},
      {"localhost", "/INDEX.HTML", 404, "text/plain; charset=utf-8"},
      {"localhost", "/nested%2Fempty.js", 404, "text/plain; charset=utf-8"},
      {"localhost", "/index.html%00", 404, "text/plain; charset=utf-8"},
      {"localhost", "/index%2", 404, "text/plain; charset=utf-8"},
      {"localhost", "/index%zzhtml", 404, "text/plain; charset=utf-8"},
      {"evil", "/index.html", 404, "text/plain; charset=utf-8"},
      {"", "/index.html", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto answer = answer_page_request(assets, c.host, c.path);
    EXPECT_EQ(answer.status, c.status) << c.host << c.path;
    EXPECT_EQ(answer.content_type, c.type) << c.host << c.path;
  }
  // The title tells this file from "/Index.html", whose title is "Upper", so a lookup that ignored
  // case could not pass unnoticed.
  EXPECT_EQ(answer_page_request(assets, "localhost", "/index.html").body,
            "<!DOCTYPE html>\n<title>lower</title>\n");
  EXPECT_EQ(answer_page_request(assets, "localhost", "/binary.bin").body.size(), 768u);
}

}  // namespace
