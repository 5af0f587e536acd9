// The translation command's rules without a network: the argument reader, the checks and their
// order, the request body's bytes, the reply reader, the key and the charset table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "commands/ark/ark_api_key.h"
#include "commands/ark/ark_chat_request.h"
#include "commands/ark/ark_command_request.h"
#include "commands/ark/ark_response_charset.h"
#include "commands/ark/ark_stable_source_request.h"
#include "commands/ark/ark_text.h"
#include "commands/ark/ark_translation_reply.h"
#include "lib/deployment.h"

namespace kestrel {
namespace {

// The configured side of the comparison: a request passes only with this endpoint, blanks around
// it aside, and this id.
const ArkService kService{"https://ark.example.test/api/v3/chat/completions", "ep-2026-test", {}};

// A request that passes all checks and serves as the base for the tables below. Its blanks matter:
// the array test shows that reading keeps those around targetLanguage, and the body test shows
// that checking removes those in sourceText.
Json valid_request() {
  return Json{{"endpoint", kService.endpoint},
              {"endpointId", kService.endpoint_id},
              {"route", "downlink"},
              {"sourceText", "  We can ship\tnext week. "},
              {"sourceOrigin", "utterance_definite"},
              {"startTime", 1000},
              {"endTime", 2400},
              {"utteranceKey", "downlink:1000:2400:abc"},
              {"targetLanguage", " zh-CN "}};
}

// For requests whose form is expected to be right. EXPECT records a failed read without ending the
// test, so an empty record is returned instead of dereferencing a failed result.
ArkStableSourceCommandRequest read(const Json& value) {
  auto request = read_ark_command_request(value);
  EXPECT_TRUE(request.ok()) << (request ? "" : request.error());
  return request ? *request : ArkStableSourceCommandRequest{};
}

// These faults lie in the form of the value, such as a surplus or missing key or a wrong type, so
// the reader alone must refuse them, before any check of content.
TEST(ArkCommandRequest, ReaderRefusesWhatThePageNeverSends) {
  struct Case {
    std::string name;
    Json value;
    std::string error;
  };
  // Changes a fresh copy, so one case cannot affect another. A key the record does not know, such
  // as apiKey, is added rather than replaced.
  auto with = [](const char* key, Json value) {
    Json j = valid_request();
    j[key] = std::move(value);
    return j;
  };
  auto without = [](const char* key) {
    Json j = valid_request();
    j.erase(key);
    return j;
  };
  const std::vector<Case> cases = {
      {"extra apiKey", with("apiKey", "secret-value"), "unknown field `apiKey`"},
      {"missing route", without("route"), "missing field `route`"},
      {"null text", with("sourceText", nullptr), "field `sourceText`: invalid type: null"},
      {"fractional time", with("startTime", 1.5), "field `startTime`"},
      {"time as text", with("endTime", "2400"), "field `endTime`"},
      {"not a record", Json("text"), "expected struct ArkStableSourceCommandRequest"},
      {"short array", Json::array({"a", "b"}), "invalid length 2"},
  };
  for (const auto& c : cases) {
    auto result = read_ark_command_request(c.value);
    // ASSERT rather than EXPECT, because the next lines read the error, which only a refusal has.
    ASSERT_FALSE(result.ok()) << c.name;
    // Only a fragment has to match: "field `startTime`" leaves the rest of the message open.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
    // The error may name the unknown key but must not carry its value, since error texts travel on
    // to places where a key must not appear.
    EXPECT_EQ(result.error().find("secret-value"), std::string::npos) << c.name;
  }
}

// Builds the positional form by walking kArkCommandRequestFields and checks that the values land
// in their own fields: if the two times were swapped, startTime would read 2400. targetLanguage
// keeps its blanks, because reading does not trim.
TEST(ArkCommandRequest, ArrayFormReadsInDeclaredOrder) {
  Json array = Json::array();
  for (auto field : kArkCommandRequestFields) array.push_back(valid_request()[std::string(field)]);
  auto request = read(array);
  EXPECT_EQ(request.utteranceKey, "downlink:1000:2400:abc");
  EXPECT_EQ(request.startTime, 1000);
  EXPECT_EQ(request.endTime, 2400);
  EXPECT_EQ(request.targetLanguage, " zh-CN ");
}

// Each case starts from the valid request, so only its listed changes can cause the refusal. Where
// two fields are wrong at once, the expected text shows which check runs first: endpoint before
// endpointId, and origin before route.
TEST(ArkStableSourceChecks, TableOfRefusalsInCheckOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> changes;
    std::string error;  // empty: accepted
  };
  // The message quotes the configured endpoint, not the one that was received.
  const std::string bad_endpoint = "ARK_ENDPOINT_INVALID|endpoint must be " + kService.endpoint;
  // The endpoint and the origin are accepted with blanks around them, while the route must match
  // exactly. For the times, 0 to 0 passes as an empty span, 1000 to 999 fails for ending before it
  // starts, and -1 to 0 fails for its negative start although the order is right.
  const std::vector<Case> cases = {
      {"blanks around the endpoint", {{"endpoint", "  " + kService.endpoint + " "}}, ""},
      {"trailing slash", {{"endpoint", kService.endpoint + "/"}}, bad_endpoint},
      {"other letter case",
       {{"endpoint", "HTTPS://ark.example.test/api/v3/chat/completions"}},
       bad_endpoint},
      {"other endpoint id",
       {{"endpointId", "ep-other"}},
       "ARK_ENDPOINT_ID_INVALID|endpointId must be ep-2026-test"},
      {"endpoint before id", {{"endpoint", "x"}, {"endpointId", "y"}}, bad_endpoint},
      {"forbidden origin", {{"sourceOrigin", "unknown"}}, "forbidden source_origin=unknown"},
      {"empty origin", {{"sourceOrigin", ""}}, "invalid source_origin="},
      {"origin with blanks", {{"sourceOrigin", " stable_utterance "}}, ""},
      {"origin wins over route",
       {{"sourceOrigin", "partial_tail"}, {"route", "Downlink"}},
       "forbidden source_origin=partial_tail"},
      {"route case", {{"route", "Downlink"}}, "stable.source route invalid"},
      {"route with blank", {{"route", " downlink"}}, "stable.source route invalid"},
      {"blank sentence", {{"sourceText", " \t\n "}}, "stable.source source_text required"},
      {"blank key", {{"utteranceKey", "  "}}, "stable.source utterance_key required"},
      {"blank language", {{"targetLanguage", ""}}, "stable.source target_language required"},
      {"zero span", {{"startTime", 0}, {"endTime", 0}}, ""},
      {"negative start", {{"startTime", -1}, {"endTime", 0}}, "stable.source timing invalid"},
      {"end before start", {{"startTime", 1000}, {"endTime", 999}}, "stable.source timing invalid"},
  };
  for (const auto& c : cases) {
    Json value = valid_request();
    for (const auto& [key, v] : c.changes) value[key] = v;
    // Reading must succeed in all cases, refused ones included: the faults here are of content, so
    // they show only in the build step.
    auto checked = build_ark_stable_source_request(read(value), kService, "key");
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << (checked ? "" : checked.error());
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      // The whole text is compared here, so a changed wording or a different check answering first
      // fails the case.
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

// Request and deployment both hold an empty id, so a plain comparison would find them equal. The
// refusal must come from a check for the missing setting itself, and its text tells the operator
// which variable to set.
TEST(ArkStableSourceChecks, DeploymentWithoutEndpointIdRefusesEveryRequestNamingTheSetting) {
  ArkService unconfigured = kService;
  unconfigured.endpoint_id.clear();
  Json value = valid_request();
  value["endpointId"] = "";
  auto checked = build_ark_stable_source_request(read(value), unconfigured, "key");
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(),
            "ARK_ENDPOINT_ID_INVALID|no model endpoint id is configured; set "
            "KESTREL2_ARK_ENDPOINT_ID");
}

// Both forms come from one Deployment, and the port must survive in each: 8443 appears in the
// command's URL and in the page's arkHost. Endpoints are compared as text, so a port lost on one
// side would make them differ.
TEST(ArkDeployment, PageAndCommandHoldTheSameEndpointAndId) {
  const Deployment d{"speech.test", "ark.test:8443", "ep-42"};
  EXPECT_EQ(ark_endpoint(d), "https://ark.test:8443/api/v3/chat/completions");
  const Json page = deployment_for_page(d);
  EXPECT_EQ(page.at("arkHost"), "ark.test:8443");
  EXPECT_EQ(page.at("arkEndpointId"), "ep-42");
}

// Compares the exact bytes, so key order, spacing and number form all count: content stands before
// role, messages before model, and temperature is written 0, not 0.0.
TEST(ArkChatRequest, BodyBytesAreCompactWithKeysInAscendingOrder) {
  auto checked = build_ark_stable_source_request(read(valid_request()), kService, "key");
  ASSERT_TRUE(checked.ok());
  // The check step has already cleaned the sentence: the outer blanks are gone and the tab has
  // become a single space.
  EXPECT_EQ(checked->sourceText, "We can ship next week.");
  auto body = build_ark_chat_request(*checked, kService);
  ASSERT_TRUE(body.ok());
  // The request held " zh-CN " with blanks, yet the prompt must name the language without them.
  const std::string prompt =
      "You translate noisy live ASR transcripts into zh-CN for bilingual business calls. The "
      "source may contain ASR corruption, especially model numbers, letters, decimals, units, "
      "technical nouns, and homophone errors. Before translating, repair only the obvious "
      "high-confidence ASR mistakes from local context. Preserve product names, model IDs, "
      "dimensions, quantities, units, and technical terms in standard written form. Do not explain "
      "your reasoning. Return only the translation.";
  // The prompt holds no quotes, backslashes or line feeds, so it can be spliced in without JSON
  // escapes.
  EXPECT_EQ(to_compact_json(*body),
            "{\"messages\":[{\"content\":\"" + prompt +
                "\",\"role\":\"system\"},{\"content\":\"We can ship next week.\",\"role\":"
                "\"user\"}],\"model\":\"ep-2026-test\",\"stream\":false,\"temperature\":0}");
}

// The builder tests route and model itself, so a record altered after its check is still refused.
// Each copy changes one member and leaves the rest valid, which pins the refusal to that member.
TEST(ArkChatRequest, BuilderRefusesUncheckedRequests) {
  auto checked = build_ark_stable_source_request(read(valid_request()), kService, "key");
  ASSERT_TRUE(checked.ok());
  auto route = *checked;
  route.route = "both";
  // The builder's route error carries a code before the bar, unlike the bare "stable.source route
  // invalid" of the check step.
  EXPECT_EQ(build_ark_chat_request(route, kService).error(),
            "ARK_ROUTE_INVALID|stable.source route must be downlink or uplink");
  auto model = *checked;
  model.model = "ep-other";
  EXPECT_EQ(build_ark_chat_request(model, kService).error(),
            "ARK_ENDPOINT_ID_INVALID|endpointId must be ep-2026-test");
}

// Only the first choice counts. Its content is trimmed at both ends while an inner line feed
// stays. An absent, null, blank or non-string content gives the same error, as does a reply that
// is not an object.
TEST(ArkTranslationReply, ContentTableAndEmptyIsAFailure) {
  const std::string empty = "ARK_TRANSLATION_EMPTY|missing choices[0].message.content";
  struct Case {
    std::string reply;
    std::string expected;  // translation, or the error text
  };
  // In the raw literals \n is two characters, which the JSON parser turns into a line feed; the
  // expected column holds the line feed itself.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"content":"  我们下周发货。\n"}}]})", "我们下周发货。"},
      {R"({"choices":[{"message":{"content":"第一行\n第二行"}},{"message":{"content":"x"}}]})",
       "第一行\n第二行"},
      {R"({"choices":[]})", empty},
      {R"({"choices":[{"message":{"content":null}}]})", empty},
      {R"({"choices":[{"message":{"content":"  \n "}}]})", empty},
      {R"({"choices":[{"message":{"content":""}}]})", empty},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"hi"}]}}]})", empty},
      {R"({"choices":[{"message":{}}]})", empty},
      {R"({"usage":{}})", empty},
      {R"([1,2])", empty},
  };
  for (const auto& c : cases) {
    auto translation = read_ark_translation(Json::parse(c.reply));
    EXPECT_EQ(translation ? *translation : translation.error(), c.expected) << c.reply;
  }
  EXPECT_EQ(to_compact_json(write_ark_translation_result("你好")), R"({"translatedText":"你好"})");
}

TEST(ArkText, NormalisingSanitisingAndCounting) {
  // A run of white space becomes one space, the ideographic space U+3000 included, and the ends
  // are trimmed.
  EXPECT_EQ(normalize_text("\t a \n\r b\u3000c  "), "a b c");
  EXPECT_EQ(normalize_text(" \n "), "");
  // Line breaks are replaced one by one, not as a run: \r\n leaves two spaces inside the text.
  EXPECT_EQ(sanitize_log_value(" bad\r\nline\n "), "bad  line");
  // Counts characters, not bytes: these four take twelve bytes in UTF-8.
  EXPECT_EQ(count_characters("我们发货"), 4u);
  EXPECT_EQ(count_characters("ok"), 2u);
}

// The limit counts bytes, and a cut inside a character moves back to where that character starts.
// "x😀" takes 1 + 4 bytes, so a limit of 4 leaves only "x", while a limit of 5 keeps both
// characters.
TEST(ArkText, Utf8PrefixNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abc", 3, "abc"}, {"abc", 2, "ab"},
      {"abc", 0, ""},    {"aé", 2, "a"},   // two-byte sequence cut after its first byte
      {"aé", 3, "aé"},   {"a中", 3, "a"},  // three-byte sequence cut inside
      {"中文", 3, "中"},                   // limit exactly at a boundary
      {"x😀", 4, "x"},                      // four-byte sequence cut after its third byte
      {"x😀y", 5, "x😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

// The key sits in the environment, which the whole process shares, so it is removed after each
// test; a value left behind would reach later tests.
class ArkApiKeyTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv(kArkApiKeyVariable); }
};

TEST_F(ArkApiKeyTest, KeyIsNormalisedAndControlCharactersAreRefused) {
  const std::string missing = "ARK_API_KEY_MISSING|set ARK_API_KEY";
  const std::string invalid = "ARK_API_KEY_INVALID|ARK_API_KEY holds a control character";
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // White space is folded before control characters are looked for: the tab and the line feed are
  // control characters too, yet they pass as blanks. The bytes 01 and 7f and the character U+0080,
  // written c2 80, are no blanks and are refused. The bytes ff fe are not valid UTF-8 and leave
  // nothing, so the key counts as missing.
  const std::vector<Case> cases = {
      {nullptr, missing},       {"   ", missing},          {"\xff\xfe", missing},
      {"  sk-abc\n", "sk-abc"}, {"sk  a\tb", "sk a b"},    {"sk-abc\x01", invalid},
      {"sk-abc\x7f", invalid},  {"sk-\xc2\x80x", invalid},
  };
  for (const auto& c : cases) {
    if (c.value) {
      // The last argument makes setenv replace the value left by the case before.
      setenv(kArkApiKeyVariable, c.value, 1);
    } else {
      unsetenv(kArkApiKeyVariable);
    }
    auto key = read_ark_api_key();
    EXPECT_EQ(key ? *key : key.error(), c.expected);
  }
}

// The label in the content type picks the decoder; without a label, or with an unknown one, the
// body is read as UTF-8. Bytes that form no character become a replacement mark, so decoding still
// gives a text.
TEST(ArkResponseCharset, DeclaredCharsetTable) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string replacement = "\xef\xbf\xbd";
  // The UTF-16 body needs its explicit length of 4, because its zero bytes would end a C string
  // after "h". A //IGNORE suffix must not drop the bad byte: the mark is still expected. In the
  // last gbk case the body ends after the first byte of a pair, which gives one mark.
  const std::vector<Case> cases = {
      {"application/json", "中文", "中文"},
      {"application/json; charset=utf-8", "中文", "中文"},
      {"application/json;charset=\"UTF-8\"", "中文", "中文"},
      {"application/json", "ok\xff!", "ok" + replacement + "!"},
      {"text/plain; charset=gbk", "\xd6\xd0\xce\xc4", "中文"},
      {"text/plain; charset=GB2312", "\xd6\xd0\xce\xc4", "中文"},
      {"text/plain; charset=gb18030", "\xd6\xd0\xce\xc4", "中文"},
      {"text/plain; charset=iso-8859-1", "caf\xe9", "café"},
      {"text/plain; charset=windows-1252", "\x80", "€"},
      {"text/plain; charset=big5", "\xa4\xa4\xa4\xe5", "中文"},
      {"text/plain; charset=shift_jis", "\x93\xfa\x96\x7b", "日本"},
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=x-unknown-label", "中文", "中文"},
      {"text/plain; charset=utf-8//IGNORE", "ok\xff", "ok" + replacement},
      {"text/plain; charset=gbk", "\xd6\xd0\xff", "中" + replacement},
      {"text/plain; charset=gbk", "\xd6\xd0\xce", "中" + replacement},
      {"text/plain; charset=utf-8", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_response_text(c.body, c.content_type), c.text) << c.content_type;
  }
  // The parameter is found in any letter case and with blanks around the equals sign. Single
  // quotes do not count as quoting and stay in the label.
  EXPECT_EQ(content_type_charset("text/html; q=1; Charset = 'x' "), "'x'");
  EXPECT_EQ(content_type_charset("application/json"), "");
}

}  // namespace
}  // namespace kestrel
