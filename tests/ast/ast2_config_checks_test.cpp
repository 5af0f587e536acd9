// The start configuration: reading it from the page's JSON, the language and device checks, and the
// target audio values derived from it.
#include "commands/ast/ast2_config_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/ast/ast2_start_config.h"

namespace kestrel {
namespace {

// The smallest record that passes all checks. Its only capture source is loopbackDeviceId, so
// removing that field, or switching the route to uplink, is enough to trigger a device error.
Json base_config() {
  return Json{{"route", "downlink"},
              {"sourceLanguage", "en"},
              {"targetLanguage", "zh"},
              {"playbackDeviceId", "speakers"},
              {"loopbackDeviceId", "customer-out"}};
}

// For records that are expected to be readable. A failure is recorded but does not stop the test;
// the caller goes on with a default configuration. Tests of refused input call
// read_ast2_start_config directly instead.
DoubaoAst2StartConfig read(const Json& j) {
  auto config = read_ast2_start_config(j);
  EXPECT_TRUE(config.ok()) << config.error();
  return config.ok() ? *config : DoubaoAst2StartConfig{};
}

// Gives "" when the checks pass, else the full "CODE|message" text. It goes through read(), so a
// case with an unreadable record is marked as failed there as well.
std::string check(const Json& j) {
  auto result = validate_ast2_start_config(read(j));
  return result ? "" : result.error();
}

// Works on its own copy of the record. A null change removes the key, which is how a case drops a
// field of the base; a test that needs a real JSON null has to assign it itself.
Json with(Json j, const Json& changes) {
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
  }
  return j;
}

TEST(Ast2StartConfigReader, ObjectTakesKnownKeysAndIgnoresOthers) {
  auto config =
      read(with(base_config(),
                {{"apiKey", "k"}, {"targetAudioRate", 24000}, {"mode", "s2t"}, {"unrelated", 5}}));
  EXPECT_EQ(config.apiKey, "k");
  EXPECT_EQ(config.targetAudioRate, 24000u);
  EXPECT_EQ(config.mode, "s2t");
  // A key the page left out stays without a value; it does not become an empty string.
  EXPECT_EQ(config.inputDeviceId, std::nullopt);
  EXPECT_EQ(config.loopbackDeviceId, "customer-out");
}

TEST(Ast2StartConfigReader, NullOptionalFieldsAreAbsent) {
  Json j = base_config();
  // Assigned directly because with() would erase the key, and this test is about a null that is
  // present.
  j["speakerId"] = nullptr;
  j["targetAudioRate"] = nullptr;
  auto config = read(j);
  EXPECT_EQ(config.speakerId, std::nullopt);
  EXPECT_EQ(config.targetAudioRate, std::nullopt);
}

TEST(Ast2StartConfigReader, RefusesBadShapes) {
  struct Case {
    Json value;
    std::string error;
  };
  Json missing_route = base_config();
  missing_route.erase("route");
  Json missing_two = base_config();
  // Two required fields are gone, and the expected error names targetLanguage, so only the first
  // missing one is reported.
  missing_two.erase("targetLanguage");
  missing_two.erase("playbackDeviceId");
  // The rate must be a whole JSON number that fits 32 bits: 4294967296 is one past the largest,
  // and 1.5 and the text "24000" are refused rather than rounded or parsed. An array of the wrong
  // length is told how many elements are needed.
  const Case cases[] = {
      {missing_route, "missing field `route`"},
      {missing_two, "missing field `targetLanguage`"},
      {with(base_config(), {{"route", 5}}), "invalid type"},
      {with(base_config(), {{"apiKey", true}}), "invalid type"},
      {with(base_config(), {{"targetAudioRate", -1}}), "expected u32"},
      {with(base_config(), {{"targetAudioRate", 1.5}}), "expected u32"},
      {with(base_config(), {{"targetAudioRate", 4294967296ull}}), "expected u32"},
      {with(base_config(), {{"targetAudioRate", "24000"}}), "expected u32"},
      {Json("downlink"), "expected struct DoubaoAst2StartConfig"},
      {Json::array({nullptr, nullptr}), "expected struct DoubaoAst2StartConfig with 13 elements"},
  };
  for (const auto& c : cases) {
    auto config = read_ast2_start_config(c.value);
    // Stops the test when a bad shape is accepted, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(config.ok()) << c.value.dump();
    EXPECT_NE(config.error().find(c.error), std::string::npos)
        << c.value.dump() << " gave " << config.error();
  }
}

TEST(Ast2StartConfigReader, ErrorsNeverQuoteTexts) {
  // The text sits in a number field, so it is the very value being refused. The error may say what
  // was expected but must not repeat what was sent, as it could be a key.
  auto config = read_ast2_start_config(with(base_config(), {{"targetAudioRate", "secret-key"}}));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().find("secret-key"), std::string::npos);
}

TEST(Ast2StartConfigReader, PositionalFormNeedsExactlyThirteen) {
  // Values are matched by position, counting from 0: the route is at 3, inputDeviceId at 6 and
  // targetAudioRate at 12. Checking fields in the middle and at the end reveals a shift in the
  // order.
  Json thirteen = Json::array({nullptr, nullptr, nullptr, "uplink", "en", "zh", "mic", nullptr,
                               "out", nullptr, nullptr, nullptr, 24000});
  auto config = read(thirteen);
  EXPECT_EQ(config.route, "uplink");
  EXPECT_EQ(config.inputDeviceId, "mic");
  EXPECT_EQ(config.targetAudioRate, 24000u);

  // One value too few and one too many are both refused, even though the extra one is only a null.
  Json twelve = thirteen;
  twelve.erase(twelve.size() - 1);
  Json fourteen = thirteen;
  fourteen.push_back(nullptr);
  EXPECT_FALSE(read_ast2_start_config(twelve).ok());
  EXPECT_FALSE(read_ast2_start_config(fourteen).ok());
}

// The changes are applied with with(), so a null in them removes that field from the base record.
struct CheckCase {
  const char* what;
  Json changes;
  std::string expected;  // empty: passes
};

TEST(Ast2StartConfigChecks, RulesInTheirOrder) {
  // Expected when s2s has no speaker and the target is outside the lang_8 set. A blank speakerId
  // counts as none, and an unknown mode such as "fast" is held to the s2s rules.
  const std::string lang8 =
      "AST2_LANGUAGE_LANG8_TARGET|target language `ko` must be lang_8 for s2s voice clone mode";
  // The two bridge texts differ only in their last word, which follows the mode after trimming and
  // ignoring letter case, so " S2T " gives the s2t text.
  const std::string bridge_s2s =
      "AST2_LANGUAGE_BRIDGE|at least one side must be zh, en, or zhen for s2s";
  const std::string bridge_s2t =
      "AST2_LANGUAGE_BRIDGE|at least one side must be zh, en, or zhen for s2t";
  // This rule looks for the exact text "zhen", unlike the comparison for equal languages, which
  // ignores letter case.
  const std::string zhen =
      "AST2_LANGUAGE_ZHEN_PAIR|zhen mode requires both source and target to be zhen";
  const std::string same = "AST2_LANGUAGE_SAME|source and target language must differ";
  // The cases also pin which rule speaks first. From ko to de without a speaker, de passes the
  // target rule, so the missing bridge is reported. ZHEN to en passes as an ordinary bridge code;
  // ZHEN to zhen breaks the pair rule, because only one side is the exact word; ZHEN to ZHEN gets
  // past that rule and fails as the same language. On a downlink either device is enough, while an
  // uplink accepts only inputDeviceId.
  const CheckCase cases[] = {
      {"minimal downlink with loopback", Json::object(), ""},
      {"route letter case counts",
       {{"route", "Uplink"}},
       "AST2_ROUTE_INVALID|route must be downlink or uplink"},
      {"route is not trimmed",
       {{"route", " uplink"}},
       "AST2_ROUTE_INVALID|route must be downlink or uplink"},
      {"blank source",
       {{"sourceLanguage", "  "}},
       "AST2_LANGUAGE_MISSING|sourceLanguage and targetLanguage are required"},
      {"unknown source quoted trimmed",
       {{"sourceLanguage", " xx "}},
       "AST2_LANGUAGE_UNSUPPORTED|source language `xx` is not supported by Doubao AST2"},
      {"unknown target",
       {{"targetLanguage", "klingon"}},
       "AST2_LANGUAGE_UNSUPPORTED|target language `klingon` is not supported by Doubao AST2"},
      {"codes ignore letter case and blanks", {{"sourceLanguage", " EN "}}, ""},
      {"yue-CN to zh in s2t", {{"sourceLanguage", "yue-CN"}, {"mode", "s2t"}}, ""},
      {"ko to tr in s2t has no bridge",
       {{"sourceLanguage", "ko"}, {"targetLanguage", "tr"}, {"mode", "s2t"}},
       bridge_s2t},
      {"S2T with blanks is s2t",
       {{"sourceLanguage", "ko"}, {"targetLanguage", "tr"}, {"mode", " S2T "}},
       bridge_s2t},
      {"voice clone target must be lang_8", {{"targetLanguage", "ko"}, {"mode", "s2s"}}, lang8},
      {"unknown mode word gets s2s rules", {{"targetLanguage", "ko"}, {"mode", "fast"}}, lang8},
      {"speaker mode target",
       {{"targetLanguage", "de"}, {"speakerId", "voice-1"}},
       "AST2_LANGUAGE_S2S_TARGET|target language `de` must be zh, en, or zhen for s2s speaker "
       "mode"},
      {"blank speaker is voice clone",
       {{"sourceLanguage", "zh"}, {"targetLanguage", "de"}, {"speakerId", "  "}},
       ""},
      {"de target then needs a bridge source",
       {{"sourceLanguage", "ko"}, {"targetLanguage", "de"}},
       bridge_s2s},
      {"zhen pair passes", {{"sourceLanguage", "zhen"}, {"targetLanguage", "zhen"}}, ""},
      {"zhen pair passes in s2t",
       {{"sourceLanguage", "zhen"}, {"targetLanguage", "zhen"}, {"mode", "s2t"}},
       ""},
      {"zhen with en", {{"sourceLanguage", "zhen"}, {"targetLanguage", "en"}}, zhen},
      {"ZHEN is an ordinary bridge code",
       {{"sourceLanguage", "ZHEN"}, {"targetLanguage", "en"}},
       ""},
      {"ZHEN with zhen", {{"sourceLanguage", "ZHEN"}, {"targetLanguage", "zhen"}}, zhen},
      {"ZHEN with ZHEN", {{"sourceLanguage", "ZHEN"}, {"targetLanguage", "ZHEN"}}, same},
      {"EN with en", {{"sourceLanguage", "EN"}, {"targetLanguage", "en"}}, same},
      {"blank playback device",
       {{"playbackDeviceId", " "}},
       "AST2_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required"},
      {"downlink input blank, loopback set", {{"inputDeviceId", ""}}, ""},
      {"downlink with both blank",
       {{"inputDeviceId", " "}, {"loopbackDeviceId", ""}},
       "AST2_DOWNLINK_SOURCE_MISSING|inputDeviceId or loopbackDeviceId is required"},
      {"downlink with neither",
       {{"loopbackDeviceId", nullptr}},
       "AST2_DOWNLINK_SOURCE_MISSING|inputDeviceId or loopbackDeviceId is required"},
      {"uplink ignores loopback",
       {{"route", "uplink"}},
       "AST2_UPLINK_SOURCE_MISSING|inputDeviceId is required"},
      {"uplink with microphone", {{"route", "uplink"}, {"inputDeviceId", "mic"}}, ""},
  };
  for (const auto& c : cases) {
    // Every case starts again from a fresh base record, so no change leaks into the next one.
    EXPECT_EQ(check(with(base_config(), c.changes)), c.expected) << c.what;
  }
}

TEST(Ast2StartConfigChecks, TargetAudioValues) {
  struct Case {
    Json changes;
    std::string format;
    std::uint32_t bits;
    std::string expected_payload;
    std::string name;
  };
  // With "pcm", a rate of 16000 gives 16 bits and pcm_s16le, while 24000 or no rate gives 32 bits
  // and pcm_f32le. Asking for " pcm_s16le " without a rate is trimmed, yet still yields 32 bits
  // and an expected payload of pcm_f32le. Letter case counts: "PCM" is passed through as the
  // payload format and its playback name is "unknown". A blank format is treated as "pcm".
  const Case cases[] = {
      {{{"targetAudioRate", 24000}}, "pcm", 32, "pcm_f32le", "pcm_f32le"},
      {Json::object(), "pcm", 32, "pcm_f32le", "pcm_f32le"},
      {{{"targetAudioFormat", "pcm"}, {"targetAudioRate", 16000}},
       "pcm",
       16,
       "pcm_s16le",
       "pcm_s16le"},
      {{{"targetAudioFormat", "PCM"}}, "PCM", 32, "PCM", "unknown"},
      {{{"targetAudioFormat", " pcm_s16le "}}, "pcm_s16le", 32, "pcm_f32le", "pcm_f32le"},
      {{{"targetAudioFormat", "pcm_f32le"}}, "pcm_f32le", 32, "pcm_f32le", "pcm_f32le"},
      {{{"targetAudioFormat", "ogg_opus"}}, "ogg_opus", 32, "ogg_opus", "ogg_opus"},
      {{{"targetAudioFormat", "  "}}, "pcm", 32, "pcm_f32le", "pcm_f32le"},
  };
  for (const auto& c : cases) {
    // The values are derived straight from the read configuration, without running the language
    // and device checks first.
    auto config = read(with(base_config(), c.changes));
    EXPECT_EQ(ast2_target_audio_format(config), c.format) << c.changes.dump();
    EXPECT_EQ(ast2_target_audio_bits(config), c.bits) << c.changes.dump();
    EXPECT_EQ(ast2_expected_payload_format(config), c.expected_payload) << c.changes.dump();
    EXPECT_EQ(ast2_playback_format_name(config), c.name) << c.changes.dump();
  }
}

TEST(Ast2StartConfigChecks, ResourceIdTrimmedOrDefault) {
  EXPECT_EQ(ast2_resource_id(read(base_config())), "volc.service_type.10053");
  // A value of only blanks and a tab counts as not given, so the default is used instead of an
  // empty id.
  EXPECT_EQ(ast2_resource_id(read(with(base_config(), {{"resourceId", " \t "}}))),
            "volc.service_type.10053");
  EXPECT_EQ(ast2_resource_id(read(with(base_config(), {{"resourceId", " custom.id "}}))),
            "custom.id");
}

// The page checks the same language rules before it starts a call; both sides read the one table
// of cases the page's tests generate, and must give the same verdict on every one.
class PageLanguageRules : public ::testing::Test {
 protected:
  // Runs before each test of this fixture. The path starts at the source directory, so the tests
  // do not depend on where they are run from. If the file is missing, the fatal assertion also
  // keeps the test body from running on an empty table.
  void SetUp() override {
    const std::filesystem::path fixture =
        std::filesystem::path(KESTREL_SOURCE_DIR) / "tests/fixtures/ast2-language-rules.json";
    ASSERT_TRUE(std::filesystem::exists(fixture)) << fixture;
    std::ifstream in(fixture);
    table_ = Json::parse(in);
  }

  // The configuration of the base record with these languages, mode and speaker.
  static Json config_for(const Json& c) {
    Json config = base_config();
    config["sourceLanguage"] = c.at("sourceLanguage");
    config["targetLanguage"] = c.at("targetLanguage");
    // These two are optional in a table entry. A missing or null one is left out of the
    // configuration, and contains() must come first because reading an absent key of a const JSON
    // object is not allowed.
    for (const char* key : {"mode", "speakerId"}) {
      if (c.contains(key) && !c[key].is_null()) config[key] = c[key];
    }
    return config;
  }

  Json table_;
};

TEST_F(PageLanguageRules, Examples) {
  for (const auto& example : table_.at("examples")) {
    // A null error in the table means the languages are accepted, which check() expresses as "".
    // Otherwise the whole text must match, message included, not just the code.
    const std::string expected =
        example.at("error").is_null() ? "" : example["error"].get<std::string>();
    EXPECT_EQ(check(config_for(example)), expected) << example.dump();
  }
}

TEST_F(PageLanguageRules, EveryPairInEveryMode) {
  // Counts the comparisons because the loops follow the table's own contents: an empty or
  // shortened table would otherwise pass without testing much.
  std::size_t compared = 0;
  for (const auto& [mode_name, mode] : table_.at("verdictModes").items()) {
    for (const auto& [source, targets] : table_.at("verdicts").at(mode_name).items()) {
      for (const auto& [target, code] : targets.items()) {
        // The mode's entry supplies the mode and speaker settings; copying it lets the languages
        // be filled in without altering the table.
        Json c = mode;
        c["sourceLanguage"] = source;
        c["targetLanguage"] = target;
        const std::string error = check(config_for(c));
        // Only the code before the bar is compared, so "AST2_LANGUAGE_SAME|source and ..." becomes
        // "AST2_LANGUAGE_SAME". A passing check gives "", which has no bar; substr then returns
        // the whole empty string, so the table must hold "" for accepted pairs.
        EXPECT_EQ(error.substr(0, error.find('|')), code.get<std::string>())
            << mode_name << " " << source << " -> " << target << ": " << error;
        ++compared;
      }
    }
  }
  // Three modes, each with every source paired with every target, equal pairs included. A language
  // added to kAst2LanguageCodes makes this fail until the table has been generated again.
  EXPECT_EQ(compared, 3u * kAst2LanguageCodes.size() * kAst2LanguageCodes.size());
}

}  // namespace
}  // namespace kestrel
