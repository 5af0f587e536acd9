// Reading, checking and preparing speech requests: which field fails, in which order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "commands/tts/tts_commands.h"
#include "commands/tts/tts_prepared_request.h"
#include "support/fake_app.h"
#include "tts/tts_request_fixture.h"

namespace kestrel {
namespace {

using testing::ScopedTtsKey;
using testing::tts_request_json;

// Checks speech requests in three stages: reading the JSON shape, preparing the content, and
// running the whole prepare command with its key from the environment. Each case changes a valid
// downlink request and names the error expected first; where a case breaks two fields, that error
// shows which check runs earlier. prepare() joins the first two stages with a given key, while
// run_prepare() drives the command's coroutine to its end. The expected text is compared as a
// prefix, so it may stop short of details.
struct Case {
  const char* name;
  std::function<void(Json&)> change;
  std::string expected;  // error text, or "" for success
};

// Puts "read: " before errors of the reading stage, so a case can tell a request refused for its
// shape from one refused for its content. The default key is not blank, which keeps key errors out
// of the content cases.
Result<PreparedTtsRequest> prepare(const Json& value, const std::string& key = "k") {
  auto request = read_formal_tts_command_request(value);
  if (!request) return fail("read: " + request.error());
  return prepare_formal_tts_request(request->stable_translation, request->generation_token,
                                    request->target_language, request->voice_profile, key);
}

// Reading refuses unknown fields, missing required fields and numbers that do not fit, before any
// content rule is looked at. The content rules then run in a fixed order: type, origin and the
// voice profile, with the token, route and text cases each breaking one field.
TEST(TtsRequest, ChecksInTheirOrder) {
  const Case cases[] = {
      {"valid", [](Json&) {}, ""},
      {"metrics key refused at reading",
       [](Json& r) { r["stableTranslation"]["arkMetrics"] = Json::object(); },
       "read: field `stableTranslation`: unknown field `arkMetrics` in struct "
       "StableTranslationCommandPayload"},
      {"fractional start time", [](Json& r) { r["stableTranslation"]["startTime"] = 1.5; },
       "read:"},
      {"start time above i64",
       [](Json& r) { r["stableTranslation"]["startTime"] = 9223372036854775808ULL; }, "read:"},
      {"negative start time read", [](Json& r) { r["stableTranslation"]["startTime"] = -20; }, ""},
      {"consent missing", [](Json& r) { r["voiceProfile"].erase("voiceCloneConsentConfirmed"); },
       "read: field `voiceProfile`: missing field `voiceCloneConsentConfirmed`"},
      {"optional profile keys missing",
       [](Json& r) {
         // These three keys may be left out, unlike the consent flag in the case before, whose
         // absence is a reading error.
         for (auto k : {"playbackDeviceId", "cloneStatus", "clonedVoiceId"})
           r["voiceProfile"].erase(k);
       },
       ""},
      {"type with trailing blank",
       [](Json& r) { r["stableTranslation"]["type"] = "stable.translation "; },
       "TTS_REQUIRES_STABLE_TRANSLATION"},
      {"type before origin",
       [](Json& r) {
         // The type is compared exactly, so a different case is refused. The origin is wrong as
         // well, and the type error shows that the type is checked first.
         r["stableTranslation"]["type"] = "Stable.Translation";
         r["stableTranslation"]["sourceOrigin"] = "other";
       },
       "TTS_REQUIRES_STABLE_TRANSLATION"},
      {"origin outside the three", [](Json& r) { r["stableTranslation"]["sourceOrigin"] = "x"; },
       "TTS_SOURCE_ORIGIN_INVALID"},
      {"blank profile route before language",
       [](Json& r) {
         // Both values are blank, and the route error wins because the route is checked before the
         // language.
         r["voiceProfile"]["route"] = "  ";
         r["targetLanguage"] = " ";
       },
       "VOICE_PROFILE_ROUTE_REQUIRED"},
      {"blank request language wins over profile's", [](Json& r) { r["targetLanguage"] = " "; },
       "VOICE_PROFILE_LANGUAGE_REQUIRED"},
      {"blank profile language replaced by request's",
       [](Json& r) { r["voiceProfile"]["targetLanguage"] = ""; }, ""},
      {"clone without consent (status ready)",
       [](Json& r) {
         // Status and voice id are in order here, so consent alone causes the refusal.
         r["voiceProfile"]["selectedVoice"] = "cloned_voice";
         r["voiceProfile"]["cloneStatus"] = "ready";
         r["voiceProfile"]["clonedVoiceId"] = "c1";
       },
       "VOICE_PROFILE_CLONE_CONSENT_REQUIRED"},
      {"clone not ready",
       [](Json& r) {
         // Consent and voice id are given, so only the status "training" stands in the way.
         r["voiceProfile"]["selectedVoice"] = "cloned_voice";
         r["voiceProfile"]["voiceCloneConsentConfirmed"] = true;
         r["voiceProfile"]["cloneStatus"] = "training";
         r["voiceProfile"]["clonedVoiceId"] = "c1";
       },
       "VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE"},
      {"clone id absent",
       [](Json& r) {
         // The fixture leaves clonedVoiceId null, so consent and a ready status are not enough.
         r["voiceProfile"]["selectedVoice"] = "cloned_voice";
         r["voiceProfile"]["voiceCloneConsentConfirmed"] = true;
         r["voiceProfile"]["cloneStatus"] = "ready";
       },
       "VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE"},
      {"wrong type before blank token",
       [](Json& r) {
         r["stableTranslation"]["type"] = "x";
         r["generationToken"] = "  ";
       },
       "TTS_REQUIRES_STABLE_TRANSLATION"},
      {"blank token", [](Json& r) { r["generationToken"] = " \t"; },
       "TTS_GENERATION_TOKEN_REQUIRED"},
      {"blank translation route", [](Json& r) { r["stableTranslation"]["route"] = " "; },
       "TTS_ROUTE_REQUIRED"},
      {"blank utterance key", [](Json& r) { r["stableTranslation"]["utteranceKey"] = ""; },
       "TTS_UTTERANCE_KEY_REQUIRED"},
      {"blank text", [](Json& r) { r["stableTranslation"]["translatedText"] = "\n"; },
       "TTS_TRANSLATED_TEXT_REQUIRED"},
      {"routes differ", [](Json& r) { r["voiceProfile"]["route"] = "uplink"; },
       "TTS_ROUTE_VOICE_PROFILE_MISMATCH"},
      {"route with trailing blank differs",
       [](Json& r) { r["stableTranslation"]["route"] = "downlink "; },
       "TTS_ROUTE_VOICE_PROFILE_MISMATCH"},
      {"same unusual route on both accepted",
       [](Json& r) {
         // The two routes are compared with each other, not with a list of known names.
         r["stableTranslation"]["route"] = "sideways";
         r["voiceProfile"]["route"] = "sideways";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over into the next one.
    Json request = tts_request_json("downlink");
    c.change(request);
    auto prepared = prepare(request);
    if (c.expected.empty()) {
      EXPECT_TRUE(prepared.ok()) << (prepared.ok() ? "" : prepared.error());
    } else {
      // Must stop here on success, since the next line reads error(), which belongs to a failed
      // result.
      ASSERT_FALSE(prepared.ok());
      // Comparing only as many characters as expected lets "read:" stand for any reading error, as
      // for a start time of 1.5.
      EXPECT_EQ(prepared.error().substr(0, c.expected.size()), c.expected);
    }
  }
}

// The cloned voice id becomes the speaker only when selectedVoice is exactly "cloned_voice".
// "Cloned_Voice" with consent, a ready status and "c1" still gives "speaker-default".
TEST(TtsRequest, VoiceChoice) {
  struct VoiceCase {
    const char* selected;
    bool consent;
    const char* status;  // nullptr for absent
    const char* cloned;
    std::string speaker;
  } cases[] = {
      {"default_voice", false, nullptr, nullptr, "speaker-default"},
      {"Cloned_Voice", true, "ready", "c1", "speaker-default"},
      {"", false, nullptr, nullptr, "speaker-default"},
      {"cloned_voice", true, "ready", "c1", "c1"},
      {"cloned_voice", true, "ready", "", ""},
  };
  for (const auto& c : cases) {
    Json request = tts_request_json("downlink");
    // A reference into the request, so the edits below change what is prepared.
    auto& p = request["voiceProfile"];
    p["selectedVoice"] = c.selected;
    p["voiceCloneConsentConfirmed"] = c.consent;
    // A null pointer must become JSON null here, because a JSON string cannot be built from it.
    p["cloneStatus"] = c.status ? Json(c.status) : Json(nullptr);
    p["clonedVoiceId"] = c.cloned ? Json(c.cloned) : Json(nullptr);
    auto prepared = prepare(request);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared->speaker_id, c.speaker) << c.selected;
  }
}

// A profile may also come as an array, where position takes the place of the key.
TEST(TtsRequest, ArrayFormReadsLikeObjectForm) {
  Json profile = testing::voice_profile_json(" downlink ");
  Json as_array = Json::array();
  // This order is the contract of the array form: swapping two entries would put a value into the
  // wrong field.
  for (auto k : {"route", "targetLanguage", "playbackDeviceId", "selectedVoice", "defaultSpeakerId",
                 "cloneStatus", "voiceCloneConsentConfirmed", "clonedVoiceId"})
    as_array.push_back(profile[k]);
  auto from_array = read_voice_profile_config(as_array);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  auto resolved = resolve_voice_profile(*from_array);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->route, " downlink ");  // kept untrimmed
  EXPECT_EQ(resolved->playback_device_id, "speaker-1");

  // Drops clonedVoiceId, which the object form may omit; the array form still needs all eight
  // entries and reports the length it found, 7.
  as_array.erase(as_array.size() - 1);
  auto seven = read_voice_profile_config(as_array);
  ASSERT_FALSE(seven.ok());
  EXPECT_NE(seven.error().find("invalid length 7"), std::string::npos);
  EXPECT_FALSE(read_voice_profile_config(Json("text")).ok());
}

// Runs the command on a private io_context and returns its answer. The coroutine refers to locals
// of this function, which is sound because io.run() does not return before the coroutine has
// ended.
CommandResult run_prepare(const Json& request) {
  testing::FakeApp app(std::nullopt);
  LogState log;
  boost::asio::io_context io;
  // Empty until the coroutine has answered, so it may be read only after io.run() returns
  // normally.
  std::optional<CommandResult> out;
  const Json args{{"request", request}};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await doubao_tts_prepare_formal_request(
            CommandContext{app, log}, CommandArgs("doubao_tts_prepare_formal_request", args)));
      },
      [](std::exception_ptr error) {
        // Rethrowing makes an exception leave through io.run(), so the empty optional below is
        // never dereferenced.
        if (error) std::rethrow_exception(error);
      });
  io.run();
  return std::move(*out);
}

TEST(TtsPrepareCommand, ReplyHoldsNineKeysWithoutKeyOrText) {
  // The blanks around the key do not matter to the search below, which finds the bare key whether
  // or not it was trimmed.
  ScopedTtsKey key("  secret-key  ");
  // A null device must stay in the reply as null rather than drop out of it.
  auto reply = run_prepare(tts_request_json("downlink", nullptr));
  ASSERT_TRUE(reply.ok()) << reply.error();
  std::vector<std::string> keys;
  // Collects the keys in reply order, so adding, removing or moving one fails the comparison.
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "authMode", "generationToken", "route",
                                            "utteranceKey", "resourceId", "speakerId",
                                            "targetLanguage", "playbackDeviceId"}));
  EXPECT_EQ((*reply)["endpoint"], tts_endpoint());
  // Only the scheme and the path are pinned; the host is left open.
  EXPECT_EQ(tts_endpoint().rfind("wss://", 0), 0u);
  EXPECT_NE(tts_endpoint().find("/api/v3/tts/bidirection"), std::string::npos);
  EXPECT_EQ((*reply)["resourceId"], "seed-tts-2.0");
  EXPECT_TRUE((*reply)["playbackDeviceId"].is_null());
  // Searching the dumped reply covers every field at once, for the key as well as for the
  // fixture's translated text.
  const std::string text = reply->dump();
  EXPECT_EQ(text.find("secret-key"), std::string::npos);
  EXPECT_EQ(text.find("Hello there"), std::string::npos);
}

TEST(TtsPrepareCommand, KeyComesAfterReadingAndBeforeContent) {
  // The shape is valid but type and token are not, so reading passes and a content check would
  // refuse it. A key error therefore shows that the key is looked at between the two.
  Json wrong = tts_request_json("downlink");
  wrong["stableTranslation"]["type"] = "x";
  wrong["generationToken"] = "";
  {
    // A null pointer unsets the variable. Each block has its own guard, which puts the former
    // value back before the next block begins.
    ScopedTtsKey key(nullptr);
    auto reply = run_prepare(wrong);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "TTS_API_KEY_MISSING|set TTS_API_KEY");
    // An unknown field is a reading error and wins even though the key is missing too.
    Json unknown = wrong;
    unknown["extra"] = 1;
    auto read_first = run_prepare(unknown);
    ASSERT_FALSE(read_first.ok());
    EXPECT_NE(read_first.error().find("unknown field `extra`"), std::string::npos);
  }
  {
    // A key that is set but blank has its own code, different from that of an unset one.
    ScopedTtsKey key(" \t ");
    auto reply = run_prepare(wrong);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "TTS_API_KEY_REQUIRED");
  }
  {
    // These bytes are not valid UTF-8, and such a value is reported like an unset key, not like a
    // blank one.
    ScopedTtsKey key("\xff\xfe");
    auto reply = run_prepare(wrong);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "TTS_API_KEY_MISSING|set TTS_API_KEY");
  }
}

}  // namespace
}  // namespace kestrel
