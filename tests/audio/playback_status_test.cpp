/*
 * Checks the command that turns a playback report into a `tts.playback` event, and the functions
 * that build and check such events. The command reads the request strictly, then checks the
 * identity fields, then the status, and answers a JSON object with ten keys in fixed order.
 * Reading faults name the argument and the command, while the later checks answer with a bare
 * code. The event tests pass one EmittedStatusKeys from call to call, since repeats are counted in
 * it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/playback/playback_status_command.h"

namespace kestrel {
namespace {

// The command wants an AppHandle, but its answer must not depend on a data folder, so the stub has
// none.
struct NoApp : AppHandle {
  Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
  const PackageInfo& package() const override { return info; }
  PackageInfo info{"app", "1.0.0"};
};

// Runs the coroutine command to its end on a private io_context, so that tests can use it like a
// plain call. The coroutine writes to `out` and uses `app`, `log` and `args` by reference; that
// holds because io.run() returns only when no work is left, while this frame is still alive.
CommandResult run_command(const Json& args) {
  NoApp app;
  LogState log;
  boost::asio::io_context io;
  std::optional<CommandResult> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await playback_build_tts_status_event(
            CommandContext{app, log}, CommandArgs("playback_build_tts_status_event", args)));
      },
      [](std::exception_ptr error) {
        // An exception that leaves the coroutine arrives here as a pointer and would be lost if
        // ignored. Rethrown, it comes out of io.run() and fails the test before the empty `out` is
        // read.
        if (error) std::rethrow_exception(error);
      });
  io.run();
  // This relies on the coroutine having reached its emplace; an empty optional must not be
  // dereferenced.
  return std::move(*out);
}

// Holds just the keys that a request needs to be accepted; tests change, add or drop keys on a
// copy.
Json base_request() {
  return Json{{"route", "downlink"},
              {"utteranceKey", "ast2:downlink:s1:tts:1"},
              {"generationToken", "ast2:downlink:s1:tts:1:token"},
              {"status", "playing"}};
}

// The reply's text, or the rejection.
std::string answer(const Json& request) {
  // The request is nested under the argument name `request`, which the error texts for reading
  // faults quote.
  auto result = run_command(Json{{"request", request}});
  return result ? result->dump() : "error: " + result.error();
}

TEST(PlaybackStatusCommand, AnswersTheTenKeysInOrder) {
  Json failed = base_request();
  failed["status"] = "failed";
  // The latencies are explicit nulls while the error fields are left out; both come back as null,
  // so the reply has its ten keys either way.
  failed["firstPcmChunkMs"] = nullptr;
  failed["firstPcmAppendMs"] = nullptr;
  failed["audibleTotalLatencyMs"] = nullptr;
  EXPECT_EQ(answer(failed),
            R"({"type":"tts.playback","route":"downlink","utteranceKey":"ast2:downlink:s1:tts:1",)"
            R"("generationToken":"ast2:downlink:s1:tts:1:token","status":"failed",)"
            R"("firstPcmChunkMs":null,"firstPcmAppendMs":null,"audibleTotalLatencyMs":null,)"
            R"("errorCode":null,"errorReason":null})");

  Json full = base_request();
  // A latency of 0 is a value and must not turn into null. The total below is the largest u64,
  // 2^64 - 1, which would be changed if it went through a signed or floating-point number.
  full["firstPcmChunkMs"] = 0;
  full["firstPcmAppendMs"] = 12;
  full["audibleTotalLatencyMs"] = 18446744073709551615ull;
  // Optional texts are trimmed, and one that holds nothing but blanks, U+3000 included, becomes
  // null.
  full["errorCode"] = "  E_TTS  ";
  full["errorReason"] = "\u3000 ";
  full["playbackDeviceId"] = "{spk}";
  const std::string expected =
      R"({"type":"tts.playback","route":"downlink","utteranceKey":"ast2:downlink:s1:tts:1",)"
      R"("generationToken":"ast2:downlink:s1:tts:1:token","status":"playing",)"
      R"("firstPcmChunkMs":0,"firstPcmAppendMs":12,)"
      R"("audibleTotalLatencyMs":18446744073709551615,"errorCode":"E_TTS","errorReason":null})";
  EXPECT_EQ(answer(full), expected);
  full.erase("playbackDeviceId");
  EXPECT_EQ(answer(full), expected) << "the device id is not part of the event";
}

// Trimming serves only to find blank fields. " playing" is not blank but matches no known status,
// and " key " comes back with its blanks. The route only has to be non-blank at this point, so
// "sideways" is accepted and repeated.
TEST(PlaybackStatusCommand, ChecksIdentityBeforeStatus) {
  struct Case {
    const char* key;
    Json value;
    std::string expected;  // error text, or a fragment of the answer
  } cases[] = {
      {"route", " \t", "error: PLAYBACK_ROUTE_REQUIRED"},
      {"utteranceKey", "\u3000", "error: PLAYBACK_UTTERANCE_KEY_REQUIRED"},
      {"generationToken", "", "error: PLAYBACK_GENERATION_TOKEN_REQUIRED"},
      {"status", "  ", "error: PLAYBACK_STATUS_REQUIRED"},
      {"status", " playing", "error: PLAYBACK_STATUS_INVALID"},
      {"status", "Playing", "error: PLAYBACK_STATUS_INVALID"},
      {"status", "done", "error: PLAYBACK_STATUS_INVALID"},
      {"route", "sideways", R"("route":"sideways")"},
      {"utteranceKey", " key ", R"("utteranceKey":" key ")"},
  };
  for (const auto& c : cases) {
    Json request = base_request();
    request[c.key] = c.value;
    std::string got = answer(request);
    if (c.expected.starts_with("error: ")) {
      EXPECT_EQ(got, c.expected) << c.key;
    } else {
      EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }
  }
  // With two faults at once the route is reported, as the identity is checked before the status.
  Json both = base_request();
  both["route"] = "";
  both["status"] = "";
  EXPECT_EQ(answer(both), "error: PLAYBACK_ROUTE_REQUIRED");
}

// Faults in the shape of the request are found before any field is checked for meaning. Null is
// refused for a required text such as the status, though optional fields take it, and numbers are
// not made from texts.
TEST(PlaybackStatusCommand, ReadsTheRequestStrictly) {
  const std::string prefix =
      "error: invalid argument `request` of command `playback_build_tts_status_event`: ";
  struct Case {
    const char* name;
    Json request;
    std::string expected;  // "" when accepted
  };
  // Starts from a valid request, so that the changed key is the only reason for the outcome.
  auto with = [](const char* key, Json value) {
    Json r = base_request();
    r[key] = std::move(value);
    return r;
  };
  auto without = [](const char* key) {
    Json r = base_request();
    r.erase(key);
    return r;
  };
  // Besides an object, the request may be an array with the ten values in field order: the device
  // id is fourth, the status fifth, then three latencies and two error texts. Nine values are
  // refused even if the last one could have been null. In the object form two extra keys are let
  // through, and a revision may be null or a number, yet the list of expected fields does not name
  // them.
  const Case cases[] = {
      {"negative latency", with("firstPcmChunkMs", -1),
       "invalid value: integer `-1`, expected u64"},
      {"fractional latency", with("firstPcmAppendMs", 1.5),
       "invalid type: floating point `1.5`, expected u64"},
      {"text latency", with("audibleTotalLatencyMs", "5"), "invalid type: string, expected u64"},
      {"numeric route", with("route", 1), "invalid type: integer `1`, expected a string"},
      {"null status", with("status", nullptr), "invalid type: null, expected a string"},
      {"numeric error code", with("errorCode", 3), "invalid type: integer `3`, expected a string"},
      {"missing token", without("generationToken"), "missing field `generationToken`"},
      {"unknown key", with("sessionId", "s1"),
       "unknown field `sessionId`, expected one of `route`, `utteranceKey`, `generationToken`, "
       "`playbackDeviceId`, `status`, `firstPcmChunkMs`, `firstPcmAppendMs`, "
       "`audibleTotalLatencyMs`, `errorCode`, `errorReason`"},
      {"the page's two extra keys",
       [&] {
         Json r = with("translationEventType", "stable.translation");
         r["translationRevision"] = nullptr;
         return r;
       }(),
       ""},
      {"the page's revision as a number", with("translationRevision", 3), ""},
      {"ten values in order",
       Json::array({"uplink", "k", "t", nullptr, "completed", 1, 2, 3, nullptr, "why"}), ""},
      {"nine values", Json::array({"uplink", "k", "t", nullptr, "completed", 1, 2, 3, nullptr}),
       "invalid length 9, expected struct PlaybackStatusCommandRequest with 10 elements"},
      {"a text", Json("request"),
       "invalid type: string, expected struct PlaybackStatusCommandRequest"},
  };
  for (const auto& c : cases) {
    std::string got = answer(c.request);
    if (c.expected.empty()) {
      EXPECT_TRUE(got.starts_with(R"({"type":"tts.playback")")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, prefix + c.expected) << c.name;
    }
  }
  // Here the argument itself is absent, so the error comes from fetching it and not from reading
  // its fields.
  auto missing = run_command(Json::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "invalid argument `request` of command `playback_build_tts_status_event`: missing "
            "required key `request`");
}

// The count is a running total over all keys, not one per key. The second and third "playing"
// events raise it to 1 and 2; "completed" is a new key, so it adds nothing but still reports 2,
// and so does the key with the leading blank.
TEST(PlaybackStatusEvent, RepeatsCountPerUtteranceTokenAndStatus) {
  PlaybackIdentity identity = *check_playback_identity("downlink", "k", "t", std::nullopt);
  identity.first_pcm_chunk_ms = 40;
  // Carried through all steps in order; a fresh one per step would never see a repeat.
  EmittedStatusKeys emitted;
  struct Step {
    std::string route, key, token, status;
    std::uint64_t repeats;
  } steps[] = {
      {"downlink", "k", "t", "playing", 0},
      {"downlink", "k", "t", "playing", 1},
      {"uplink", "k", "t", "playing", 2},  // the route is not part of the key
      {"downlink", "k", "t", "completed", 2},
      {"downlink", " k", "t", "completed", 2},  // untrimmed texts make another key
  };
  for (const auto& s : steps) {
    PlaybackIdentity id = identity;
    id.route = s.route;
    id.utterance_key = s.key;
    id.generation_token = s.token;
    auto event = make_playback_status_event(id, s.status, std::nullopt, std::nullopt);
    ASSERT_TRUE(event.ok());
    auto checked = check_playback_status_event(emitted, *event);
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked->repeat_count, s.repeats) << s.route << s.key << s.status;
    EXPECT_EQ(checked->first_pcm_chunk_ms, std::optional<std::uint64_t>(40));
  }

  auto event = *make_playback_status_event(identity, "failed", std::nullopt, std::nullopt);
  // The lambdas capture nothing, so they convert to plain function pointers and can sit in a table
  // beside the code each change must cause.
  const std::pair<void (*)(PlaybackStatusEvent&), const char*> refusals[] = {
      {[](PlaybackStatusEvent& e) { e.type = "tts.playback "; }, "PLAYBACK_EVENT_TYPE_INVALID"},
      {[](PlaybackStatusEvent& e) { e.utterance_key = " "; }, "PLAYBACK_UTTERANCE_KEY_REQUIRED"},
      {[](PlaybackStatusEvent& e) { e.generation_token = ""; },
       "PLAYBACK_GENERATION_TOKEN_REQUIRED"},
  };
  for (const auto& [change, code] : refusals) {
    PlaybackStatusEvent bad = event;
    change(bad);
    // A refused event must leave no trace. If its key were kept, a later valid event with the same
    // key would count as a repeat.
    EmittedStatusKeys before = emitted;
    auto refused = check_playback_status_event(emitted, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), code);
    EXPECT_EQ(emitted.keys, before.keys);
    EXPECT_EQ(emitted.repeat_count, before.repeat_count);
  }
}

// The fields are those of the command's reply, but this form orders the keys by name, so the two
// dumps cannot be compared as text.
TEST(PlaybackStatusEvent, RunTimeValueHasSortedKeys) {
  PlaybackIdentity identity = *check_playback_identity("uplink", "k", "t", std::nullopt);
  auto event = *make_playback_status_event(identity, "buffered", " code ", std::nullopt);
  auto value = playback_status_event_to_value(event);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->dump(),
            R"({"audibleTotalLatencyMs":null,"errorCode":"code","errorReason":null,)"
            R"("firstPcmAppendMs":null,"firstPcmChunkMs":null,"generationToken":"t",)"
            R"("route":"uplink","status":"buffered","type":"tts.playback","utteranceKey":"k"})");
}

// A missing text and a blank one both give nullopt, and U+00A0 counts as blank too. Blanks inside
// a text stay.
TEST(PlaybackStatusEvent, TrimOptionalText) {
  EXPECT_EQ(trim_optional_text(std::nullopt), std::nullopt);
  EXPECT_EQ(trim_optional_text(std::string(" \u00a0\u3000")), std::nullopt);
  EXPECT_EQ(trim_optional_text(std::string(" a b ")), std::optional<std::string>("a b"));
}

}  // namespace
}  // namespace kestrel
