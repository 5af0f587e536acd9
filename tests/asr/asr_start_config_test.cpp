// The recognition start configuration: reading it from the page's JSON and the checks that pin the
// connection values, the route's device fields, the key and the audio shape.
#include "commands/asr/asr_start_config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/deployment.h"

namespace kestrel {
namespace {

// A start configuration that passes every check, used as the base for the cases. The blanks around
// the key are there on purpose: the key test expects them trimmed to "key-1". It has no
// inputDeviceId because a downlink route refuses that field even when it is an empty string.
Json downlink() {
  return Json{{"apiKey", "  key-1  "},      {"route", "downlink"}, {"sourceLanguage", "en-US"},
              {"loopbackDeviceId", "cust"}, {"sampleRate", 16000}, {"channels", 1},
              {"audioFormat", "pcm_s16le"}};
}

// Takes the base by value, so the caller's record stays unchanged. A null change is stored as a
// JSON null rather than removing the key; use without() when the field must be missing.
Json with(Json j, const Json& changes) {
  for (auto& [key, value] : changes.items()) j[key] = value;
  return j;
}

Json without(Json j, const char* key) {
  j.erase(key);
  return j;
}

// Sets or clears the key variable for the whole process while it is in scope. The destructor
// clears the variable instead of restoring an earlier value, so these scopes should follow one
// another, not nest.
class ScopedEnvironmentKey {
 public:
  // A null pointer removes the variable, while a blank string sets it to blanks. The tests need
  // both states, since each has to count as having no key.
  explicit ScopedEnvironmentKey(const char* value) {
    if (value) {
      ::setenv(kAsrApiKeyVariable, value, 1);
    } else {
      ::unsetenv(kAsrApiKeyVariable);
    }
  }
  ~ScopedEnvironmentKey() { ::unsetenv(kAsrApiKeyVariable); }
};

// "" when the configuration passes both reading and checking; else the failing text, reading
// failures prefixed with "read: ".
std::string outcome(const Json& config) {
  auto read = read_asr_start_config(config);
  // The prefix shows which stage refused the configuration, so a case expecting a check failure
  // cannot be satisfied by a reading failure. It also keeps the unread result from being
  // dereferenced below.
  if (!read) return "read: " + read.error();
  auto checked = check_formal_asr_config(*read);
  return checked ? "" : checked.error();
}

TEST(AsrStartConfig, ChecksRunInOrderAndNameTheFirstFailure) {
  // Without this, a key set in the developer's own environment would stand in for the blank apiKey
  // and the ASR_AUTH_MISSING case would fail.
  ScopedEnvironmentKey none(nullptr);
  // Taken from the deployment rather than written out, so the accepted endpoint and the one with a
  // slash added stay right whichever host is deployed.
  const std::string official = asr_official_endpoint(deployment());
  struct Case {
    Json config;
    std::string expected;
  };
  // Most cases change one thing in a valid record, so the expected text names that change. The one
  // with both a wrong authHeader and the route "sideways" pins the order: the header is reported
  // first. Header and route compare exactly, so "x-api-key", "Uplink" and " uplink" fail. For the
  // device a route must not use, null passes but "" is refused; for the device it needs, blanks
  // count as missing.
  const Case cases[] = {
      {downlink(), ""},
      {with(downlink(), {{"authHeader", "X-Api-Key"},
                         {"endpoint", official},
                         {"resourceId", "volc.seedasr.sauc.duration"}}),
       ""},
      {with(downlink(), {{"authHeader", "x-api-key"}}),
       "ASR_FORMAL_CONFIG_INVALID|authHeader must be X-Api-Key"},
      {with(downlink(), {{"authHeader", "X-Other"}, {"route", "sideways"}}),
       "ASR_FORMAL_CONFIG_INVALID|authHeader must be X-Api-Key"},
      {with(downlink(), {{"endpoint", official + "/"}}),
       "ASR_FORMAL_CONFIG_INVALID|endpoint is frozen"},
      {with(downlink(), {{"endpoint", "wss://elsewhere.example/api/v3/sauc/bigmodel_async"}}),
       "ASR_FORMAL_CONFIG_INVALID|endpoint is frozen"},
      {with(downlink(), {{"resourceId", "volc.other"}}),
       "ASR_FORMAL_CONFIG_INVALID|resourceId is frozen"},
      {with(downlink(), {{"route", "Uplink"}}),
       "ASR_ROUTE_INVALID|formal live start route must be downlink or uplink"},
      {with(downlink(), {{"route", " uplink"}}),
       "ASR_ROUTE_INVALID|formal live start route must be downlink or uplink"},
      {with(without(downlink(), "loopbackDeviceId"),
            {{"route", "uplink"}, {"inputDeviceId", "   "}}),
       "ASR_ROUTE_INVALID|uplink requires inputDeviceId"},
      {with(downlink(), {{"route", "uplink"}, {"inputDeviceId", "mic"}, {"loopbackDeviceId", ""}}),
       "ASR_ROUTE_INVALID|uplink must not use loopbackDeviceId"},
      {with(downlink(),
            {{"route", "uplink"}, {"inputDeviceId", "mic"}, {"loopbackDeviceId", nullptr}}),
       ""},
      {with(downlink(), {{"inputDeviceId", ""}}),
       "ASR_ROUTE_INVALID|downlink must not use inputDeviceId"},
      {with(downlink(), {{"loopbackDeviceId", " "}}),
       "ASR_ROUTE_INVALID|downlink requires loopbackDeviceId"},
      {with(downlink(), {{"apiKey", "   "}}),
       "ASR_AUTH_MISSING|apiKey is required or set ASR_API_KEY"},
      {with(downlink(), {{"sampleRate", 48000}}), "ASR_AUDIO_INVALID|sample_rate must be 16000"},
      {with(downlink(), {{"channels", 0}}), "ASR_AUDIO_INVALID|channels must be 1 or 2"},
      {with(downlink(), {{"channels", 3}}), "ASR_AUDIO_INVALID|channels must be 1 or 2"},
      {with(downlink(), {{"channels", 2}}), ""},
      {with(downlink(), {{"foo", "ignored"}}), ""},
      // Reading failures.
      {without(downlink(), "apiKey"), "read: missing field `apiKey`"},
      {with(downlink(), {{"resourceId", nullptr}}), "read: invalid type: null, expected a string"},
      {with(downlink(), {{"sampleRate", 16000.5}}), "read: "},
      {with(downlink(), {{"endWindowSize", -1}}), "read: "},
      {with(downlink(), {{"channels", 65536}}), "read: "},
      {with(downlink(), {{"showUtterances", "true"}}),
       "read: invalid type: string, expected a boolean"},
      {Json("config"), "read: invalid type: string, expected struct FormalDoubaoAsrStartConfig"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.config);
    // A bare "read: " accepts whatever reason reading gives. It serves the numbers that do not fit
    // their fields: 16000.5, -1 and 65536, which is one more than 16 bits can hold.
    if (c.expected == "read: ") {
      EXPECT_TRUE(got.starts_with("read: ")) << c.config.dump() << " gave " << got;
    } else if (c.expected.starts_with("read: ")) {
      EXPECT_TRUE(got.starts_with("read: ")) << c.config.dump() << " gave " << got;
      // Dropping the six characters of "read: " leaves the reason, which may stand anywhere in the
      // message, so text around it can change without breaking the case.
      EXPECT_NE(got.find(c.expected.substr(6)), std::string::npos) << got;
    } else {
      // Check failures are compared whole, code and message together, and an expected "" means the
      // configuration passes.
      EXPECT_EQ(got, c.expected) << c.config.dump();
    }
  }
}

TEST(AsrStartConfig, KeyComesFromTheConfigurationElseTheEnvironmentTrimmed) {
  {
    // The variable carries blanks and a tab, so the result shows that the environment's key is
    // trimmed like the page's own.
    ScopedEnvironmentKey env("  from-env \t");
    // An apiKey of one blank counts as not given, so the key falls back to the environment. The
    // read result is dereferenced unchecked here, which holds only while this record is readable.
    auto checked =
        check_formal_asr_config(*read_asr_start_config(with(downlink(), {{"apiKey", " "}})));
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(checked->apiKey, "from-env");
    // The variable is still set, so getting "key-1" proves that a key in the configuration wins
    // over the environment.
    auto own = check_formal_asr_config(*read_asr_start_config(downlink()));
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->apiKey, "key-1");
  }
  // The inner block has ended and its destructor has cleared the variable, so this value is the
  // only one in force. Blanks in both places must end in the missing key error.
  ScopedEnvironmentKey blank("   ");
  EXPECT_EQ(outcome(with(downlink(), {{"apiKey", ""}})),
            "ASR_AUTH_MISSING|apiKey is required or set ASR_API_KEY");
}

TEST(AsrStartConfig, ArrayFormNeedsAllSeventeenValuesInOrder) {
  ScopedEnvironmentKey none(nullptr);
  // Position alone gives each value its field, counting from 0: the key is at 0, the route at 4,
  // the microphone at 6, the result type at 12, the window size at 13 and enableNonstream at 15.
  // Optional fields that are not wanted still need a null to hold their place.
  Json array = Json::array({"key", nullptr, nullptr, nullptr, "uplink", "zh", "mic", nullptr, 16000,
                            1, "pcm_s16le", nullptr, "full", 800, 300, false, nullptr});
  auto read = read_asr_start_config(array);
  ASSERT_TRUE(read.ok()) << read.error();
  auto checked = check_formal_asr_config(*read);
  ASSERT_TRUE(checked.ok()) << checked.error();
  // These fields lie far apart in the array, so a field added, removed or moved in the reader's
  // order shows up as a wrong value here.
  EXPECT_EQ(checked->route, "uplink");
  EXPECT_EQ(checked->inputDeviceId, "mic");
  EXPECT_EQ(checked->resultType, "full");
  EXPECT_EQ(checked->endWindowSize, 800u);
  EXPECT_EQ(checked->enableNonstream, false);

  // Leaves 16 values. The one removed is a null for an optional field, which shows that even an
  // unused last field must be written out.
  array.erase(array.size() - 1);
  auto short_read = read_asr_start_config(array);
  ASSERT_FALSE(short_read.ok());
  EXPECT_NE(short_read.error().find("struct FormalDoubaoAsrStartConfig with 17 elements"),
            std::string::npos);
}

TEST(AsrStartConfig, TheKeyNeverAppearsInAnError) {
  ScopedEnvironmentKey none(nullptr);
  const std::string secret = "sk-very-secret-value";
  // The bad records fail at different stages: a text sampleRate and a two-element array while
  // reading, a wrong route and 9 channels while checking. In the array the key itself is part of
  // the malformed value.
  for (const Json& bad :
       {with(downlink(), {{"apiKey", secret}, {"sampleRate", "x"}}),
        with(downlink(), {{"apiKey", secret}, {"route", "x"}}),
        with(downlink(), {{"apiKey", secret}, {"channels", 9}}), Json::array({secret, 1})}) {
    EXPECT_EQ(outcome(bad).find(secret), std::string::npos) << outcome(bad);
  }
}

TEST(AsrStartConfig, EndpointIsTheDeploymentsWhateverThePageSaid) {
  ScopedEnvironmentKey none(nullptr);
  // The page's record has no endpoint here, so the address below can only have come from the
  // deployment.
  auto checked = check_formal_asr_config(*read_asr_start_config(downlink()));
  ASSERT_TRUE(checked.ok());
  auto url = asr_endpoint_info(*checked);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "wss://" + deployment().speech_host + "/api/v3/sauc/bigmodel_async");
  // The page is handed the same address the connection uses. The resource id and header name below
  // are also the values the first test shows to be accepted when the page sends them back.
  EXPECT_EQ(deployment_for_page(deployment())["asrOfficialEndpoint"], *url);
  EXPECT_EQ(deployment_for_page(deployment())["asrOfficialResourceId"],
            "volc.seedasr.sauc.duration");
  EXPECT_EQ(deployment_for_page(deployment())["asrOfficialAuthHeader"], "X-Api-Key");
}

}  // namespace
}  // namespace kestrel
