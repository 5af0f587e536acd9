// The live plans: which check refuses a request, in the order each route judges them.
#include "commands/tts/tts_live_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "tts/tts_request_fixture.h"

namespace kestrel {
namespace {

using testing::tts_request_json;

// The "read: " prefix separates a refusal by the reader from one by the planner. The tables expect
// errors without it, so a case passes only if the request was read and the plan refused it.
Result<TtsLiveRequest> plan_uplink(const Json& value) {
  auto request = read_formal_uplink_live_tts_command_request(value);
  if (!request) return fail("read: " + request.error());
  return plan_uplink_live_tts(std::move(*request), "k");
}

Result<TtsLiveRequest> plan_downlink(const Json& value) {
  auto request = read_formal_downlink_live_tts_command_request(value);
  if (!request) return fail("read: " + request.error());
  return plan_downlink_live_tts(std::move(*request), "k");
}

// The change is applied to a valid request; an empty expected text means that the plan must
// succeed.
struct Case {
  const char* name;
  std::function<void(Json&)> change;
  std::string expected;
};

// An ASSERT that fails here returns from this function only: the remaining cases of the table are
// skipped, but the calling test goes on.
void run_cases(const char* route, const std::vector<Case>& cases,
               Result<TtsLiveRequest> (*plan)(const Json&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no change carries over to the next.
    Json request = tts_request_json(route);
    // Set before the change runs, so a case can replace or erase it. The value has to agree with
    // the fixture's profile device, or the valid case would be refused as a device conflict.
    if (std::string(route) == "uplink") request["customerOutputDeviceId"] = "speaker-1";
    c.change(request);
    auto planned = plan(request);
    if (c.expected.empty()) {
      ASSERT_TRUE(planned.ok()) << planned.error();
      EXPECT_EQ(planned->plan.session_id.rfind("tts-session-", 0), 0u);
      // The prefix "tts-session-" has 12 characters, which leaves 36 for the generated part.
      EXPECT_EQ(planned->plan.session_id.size(), 12u + 36u);
      EXPECT_EQ(planned->playback.route, route);
    } else {
      ASSERT_FALSE(planned.ok());
      EXPECT_EQ(planned.error(), c.expected);
    }
  }
}

TEST(TtsLivePlan, Downlink) {
  run_cases("downlink",
            {
                {"valid", [](Json&) {}, ""},
                {"both routes uplink",
                 [](Json& r) {
                   // Both route fields change together, so they still agree with each other and
                   // the refusal is about the route itself, not a mismatch.
                   r["stableTranslation"]["route"] = "uplink";
                   r["voiceProfile"]["route"] = "uplink";
                 },
                 "TTS_ROUTE_DOWNLINK_ONLY"},
                {"no device", [](Json& r) { r["voiceProfile"].erase("playbackDeviceId"); },
                 "DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required"},
                {"placeholder device",
                 [](Json& r) { r["voiceProfile"]["playbackDeviceId"] = "placeholder-1"; },
                 "DOWNLINK_PLAYBACK_DEVICE_INVALID|placeholder device id is not allowed"},
                {"content judged before device",
                 [](Json& r) {
                   // Two faults in one request: the reported one shows which check runs first.
                   // Here the empty token wins over the missing device.
                   r["voiceProfile"].erase("playbackDeviceId");
                   r["generationToken"] = "";
                 },
                 "TTS_GENERATION_TOKEN_REQUIRED"},
            },
            plan_downlink);
}

TEST(TtsLivePlan, Uplink) {
  run_cases(
      "uplink",
      {
          {"valid", [](Json&) {}, ""},
          {"no profile device plays on the customer output",
           [](Json& r) { r["voiceProfile"]["playbackDeviceId"] = nullptr; }, ""},
          {"customer device missing (not a reading error)",
           [](Json& r) { r.erase("customerOutputDeviceId"); },
           "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_MISSING|customerOutputDeviceId is "
           "required"},
          {"customer device blank, before everything else",
           [](Json& r) {
             // Three faults at once, and the blank device is the one reported. Two spaces count as
             // missing, just like an absent field.
             r["customerOutputDeviceId"] = "  ";
             r["stableTranslation"]["type"] = "x";
             r["stableTranslation"]["route"] = "Uplink";
           },
           "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_MISSING|customerOutputDeviceId is "
           "required"},
          {"capitalised route", [](Json& r) { r["voiceProfile"]["route"] = "Uplink"; },
           "TTS_ROUTE_UPLINK_ONLY"},
          {"device conflict", [](Json& r) { r["customerOutputDeviceId"] = "speaker-2"; },
           "TTS_UPLINK_PLAYBACK_DEVICE_CONFLICT"},
          {"routes before content",
           [](Json& r) {
             // The wrong type would be refused too, so getting the route error proves that routes
             // are judged first.
             r["stableTranslation"]["route"] = "downlink";
             r["stableTranslation"]["type"] = "x";
           },
           "TTS_ROUTE_UPLINK_ONLY"},
          {"placeholder customer device",
           [](Json& r) {
             // The profile device is cleared so that it cannot differ from the placeholder and
             // bring up the device conflict instead.
             r["customerOutputDeviceId"] = "placeholder-x";
             r["voiceProfile"]["playbackDeviceId"] = nullptr;
           },
           "UPLINK_PLAYBACK_CUSTOMER_OUTPUT_DEVICE_INVALID|placeholder device id is not allowed"},
      },
      plan_uplink);
  // Beyond the table: the customer's device must reach both the prepared request and the playback
  // part of the plan, since the two hold separate device fields.
  Json request = tts_request_json("uplink", nullptr);
  request["customerOutputDeviceId"] = "speaker-9";
  auto planned = plan_uplink(request);
  ASSERT_TRUE(planned.ok()) << planned.error();
  EXPECT_EQ(planned->prepared.playback_device_id, "speaker-9");
  EXPECT_EQ(planned->playback.device_id, "speaker-9");
}

}  // namespace
}  // namespace kestrel
