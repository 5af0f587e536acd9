/*
 * Checks the rules that turn an endpoint's raw name into a label and a category, and those that
 * decide whether it may serve as the downlink or the uplink source. Classifying reports flags and
 * the name of a rule, while validating gives either the accepted candidate or an error text with
 * one reason, so the tests compare both for the same device. Most are tables of labels with
 * expected results, and the last one reads its cases from a JSON fixture. No audio device is
 * opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/devices/audio_device_info.h"
#include "audio/devices/source_rules.h"
#include "lib/json.h"

namespace kestrel {
namespace {

// The category is worked out from the label, not given, so the downlink tables test the category
// keywords and the source rules together.
AudioDeviceInfo output(std::string label) {
  std::string category = device_category(label, "output");
  return AudioDeviceInfo{"id-" + label, label, category, "output", "available"};
}

// Trimming covers the ideographic space and the no-break space as well as ASCII blanks. The
// fallback name is used when nothing is left, or when what is left equals the id; an id with one
// more character after it is kept as a label.
TEST(DeviceLabel, TrimsAndFallsBack) {
  struct Case {
    std::string id, raw, label;
  } cases[] = {
      {"{0.0.0}", "  Speakers (Realtek)\u3000", "Speakers (Realtek)"},
      {"{0.0.0}", "", "Windows audio endpoint"},
      {"{0.0.0}", " \t\u00a0", "Windows audio endpoint"},
      {"{0.0.0}", "{0.0.0}", "Windows audio endpoint"},
      {"{0.0.0}", " {0.0.0} ", "Windows audio endpoint"},
      {"{0.0.0}", "{0.0.0}x", "{0.0.0}x"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_label(c.id, c.raw), c.label) << c.raw;
}

// Direction decides first: an input is a microphone even if its label says monitor, and a
// direction that is neither input nor output gives unknown. Keywords matter for outputs alone. The
// label in Greek capitals looks like MONITOR but lower-cases to Greek letters, so it matches
// nothing.
TEST(DeviceCategory, FollowsDirectionThenKeywordsInOrder) {
  struct Case {
    std::string label, direction, category;
  } cases[] = {
      {"Studio Monitor", "input", "microphone"},
      {"Customer Headset", "input", "microphone"},
      {"Studio MONITOR", "output", "monitor"},
      {"Listen Here", "output", "monitor"},
      {"Loopback Out", "output", "monitor"},
      {"耳机监听", "output", "monitor"},
      {"耳機監聽", "output", "monitor"},
      {"Customer Speakers", "output", "customer-output"},
      {"Client line", "output", "customer-output"},
      {"客户输出", "output", "customer-output"},
      {"客戶輸出", "output", "customer-output"},
      {"Customer Monitor", "output", "monitor"},  // the monitor list is looked at first
      {"CABLE Input (VB-Audio Virtual Cable)", "output", "output"},
      {"Windows audio endpoint", "output", "output"},
      {"CUSTOMER", "output", "customer-output"},
      {"ΜΟΝΙΤΟΡ", "output", "output"},
      {"Monitor", "sideways", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_category(c.label, c.direction), c.category) << c.label << " " << c.direction;
  }
}

TEST(DeviceCategory, LowerCasesBeyondAscii) {
  EXPECT_EQ(lowercase_label("ÄÖÜ MONITOR"), "äöü monitor");
  // One character becomes two code points here, so the lower-cased label can be longer than the
  // original.
  EXPECT_EQ(lowercase_label("İ"), "i\u0307");
  // The Kelvin sign lower-cases to a plain k, so it takes part in the keyword search.
  EXPECT_EQ(device_category("Spea\u212Aer", "output"), "output");
  // With the Kelvin sign read as k the label contains "speaker", which the playback check must
  // notice. The category above stays output, because that word is not among the category keywords.
  EXPECT_TRUE(classify_downlink_source(output("SPEA\u212AERS")).physical_playback_risk);
}

TEST(AudioDeviceInfoJson, HasTheFiveKeysInOrder) {
  AudioDeviceInfo device{"id\"1", "标签", "output", "output", "available"};
  EXPECT_EQ(write_audio_device_info(device),
            R"({"id":"id\"1","label":"标签","category":"output","direction":"output",)"
            R"("availability":"available"})");
}

struct DownlinkCase {
  std::string label;
  // Expected from classifying alone and independent of the verdict: "Customer Speakers" matches
  // explicit-customer-output and is still refused as physical playback.
  std::string rule;
  // True in this table just for the accepted cable inputs; adding the word "shared" to such a
  // label turns it off.
  bool virtual_candidate;
  std::string verdict;  // "" when accepted, else the reason
};

TEST(DownlinkSourceRule, ClassifiesAndJudgesOutputs) {
  // Where several reasons could apply, the table fixes which one is reported. "Customer Stereo
  // Mix" is a customer output but is refused as shared listening, and a label with no known risk
  // falls through to the general reason that asks for a customer output or a virtual candidate.
  const DownlinkCase cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", "manual-virtual-customer-candidate", true, ""},
      {"CABLE In 16ch (VB-Audio Virtual Cable)", "manual-virtual-customer-candidate", true, ""},
      {"CABLE In16 (VB-Cable)", "manual-virtual-customer-candidate", true, ""},
      {"Virtual Cable 16 ch", "manual-virtual-customer-candidate", true, ""},
      {"Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)", "rejected", false,
       "route=downlink requires explicit customer-output endpoint or manual virtual customer "
       "candidate"},
      {"HIFI CABLE Input (VB-Audio)", "rejected", false,
       "route=downlink requires explicit customer-output endpoint or manual virtual customer "
       "candidate"},
      {"CABLE Output 16ch (VB-Audio Virtual Cable)", "rejected", false,
       "route=downlink requires explicit customer-output endpoint or manual virtual customer "
       "candidate"},
      {"VB-Audio Cable A", "rejected", false,
       "route=downlink requires explicit customer-output endpoint or manual virtual customer "
       "candidate"},
      {"Customer Speakers", "explicit-customer-output", false,
       "route=downlink rejects physical playback endpoint"},
      {"Customer Line", "explicit-customer-output", false, ""},
      {"客户通话输出", "explicit-customer-output", false, ""},
      {"Customer Stereo Mix", "explicit-customer-output", false,
       "route=downlink rejects shared listening endpoint"},
      {"CABLE Input (VB-Audio Virtual Cable) shared", "rejected", false,
       "route=downlink rejects shared listening endpoint"},
      {"Realtek High Definition Audio", "rejected", false,
       "route=downlink rejects physical playback endpoint"},
      {"扬声器 (USB)", "rejected", false, "route=downlink rejects physical playback endpoint"},
      {"Headset Earphone", "rejected", false, "route=downlink rejects physical playback endpoint"},
      {"Studio Monitor", "rejected", false, "route=downlink rejects monitor endpoint"},
      {"What U Hear", "rejected", false, "route=downlink rejects shared listening endpoint"},
      {"Windows audio endpoint", "rejected", false,
       "route=downlink requires explicit customer-output endpoint or manual virtual customer "
       "candidate"},
  };
  for (const auto& c : cases) {
    AudioDeviceInfo device = output(c.label);
    DownlinkSourceCandidate candidate = classify_downlink_source(device);
    EXPECT_EQ(candidate.accepted_by_rule, c.rule) << c.label;
    EXPECT_EQ(candidate.virtual_customer_candidate, c.virtual_candidate) << c.label;
    // Validated from the same device and not from the candidate, so the flags and rule quoted in
    // the error text must agree with the separate classification above.
    auto verdict = validate_downlink_source_device(device);
    if (c.verdict.empty()) {
      EXPECT_TRUE(verdict.ok()) << c.label << ": " << (verdict ? "" : verdict.error());
    } else {
      ASSERT_FALSE(verdict.ok()) << c.label;
      // The full text is compared, since its field order is part of what is checked. Direction and
      // availability can be literals because output() sets them the same for each case.
      EXPECT_EQ(verdict.error(),
                "DOWNLINK_SOURCE_DEVICE_INVALID|" + c.verdict + "; id=" + device.id +
                    "; label=" + device.label + "; category=" + device.category +
                    "; direction=output; availability=available; virtual_customer_candidate=" +
                    (c.virtual_candidate ? "true" : "false") + "; accepted_by_rule=" + c.rule);
    }
  }
}

TEST(DownlinkSourceRule, SetsEveryFlag) {
  // Flags do not exclude each other: this label is a customer output and a playback risk at once.
  // It is not a generic output, because its category is customer-output.
  auto speakers = classify_downlink_source(output("Customer Speakers"));
  EXPECT_TRUE(speakers.customer_output);
  EXPECT_TRUE(speakers.physical_playback_risk);
  EXPECT_FALSE(speakers.shared_output_risk);
  EXPECT_FALSE(speakers.generic_output);
  EXPECT_FALSE(speakers.monitor);

  // Generic and virtual candidate together: the category is the plain "output", and the label is
  // what makes it a candidate.
  auto cable = classify_downlink_source(output("CABLE Input (VB-Audio Virtual Cable)"));
  EXPECT_TRUE(cable.generic_output);
  EXPECT_TRUE(cable.virtual_customer_candidate);
  EXPECT_FALSE(cable.customer_output);

  // The monitor flag reads the category alone, whatever the direction.
  AudioDeviceInfo odd{"x", "Monitor", "monitor", "input", "available"};
  EXPECT_TRUE(classify_downlink_source(odd).monitor);
}

TEST(DownlinkSourceRule, RefusesInputsAndUnavailableOutputsFirst) {
  // A cable's recording side. Being an input is the reason reported, and it is not a virtual
  // candidate either.
  AudioDeviceInfo microphone{"mic", "CABLE Output (VB-Audio Virtual Cable)", "microphone", "input",
                             "available"};
  auto refused = validate_downlink_source_device(microphone);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "DOWNLINK_SOURCE_DEVICE_INVALID|route=downlink requires output endpoint; id=mic; "
            "label=CABLE Output (VB-Audio Virtual Cable); category=microphone; direction=input; "
            "availability=available; virtual_customer_candidate=false; accepted_by_rule=rejected");

  // This label would also be refused as physical playback, so getting the availability reason
  // shows that availability is checked earlier.
  AudioDeviceInfo gone = output("Customer Speakers");
  gone.availability = "unplugged";
  auto unavailable = validate_downlink_source_device(gone);
  ASSERT_FALSE(unavailable.ok());
  // Searching with the bar in front and the semicolon behind matches the complete reason, not a
  // part of a longer one.
  EXPECT_NE(unavailable.error().find("|route=downlink requires available endpoint;"),
            std::string::npos);
}

TEST(UplinkSourceRule, TakesOnlyAvailableMicrophones) {
  // The second case is neither an input nor a microphone and gets the input reason, so direction
  // is checked before category.
  struct Case {
    AudioDeviceInfo device;
    std::string reason;  // "" when accepted
    std::string rule;
  } cases[] = {
      {{"m", "Headset Mic", "microphone", "input", "available"}, "", "microphone-input"},
      {{"o", "CABLE Input", "output", "output", "available"},
       "route=uplink requires input endpoint",
       "rejected"},
      {{"m", "Headset Mic", "microphone", "input", "disabled"},
       "route=uplink requires available endpoint",
       "rejected"},
      {{"m", "Headset Mic", "monitor", "input", "available"},
       "route=uplink requires microphone endpoint",
       "rejected"},
  };
  for (const auto& c : cases) {
    // Unlike the downlink side, where a refused device can still carry an accepting rule, each
    // refused case here is classified as rejected.
    EXPECT_EQ(classify_uplink_source(c.device).accepted_by_rule, c.rule);
    auto verdict = validate_uplink_source_device(c.device);
    if (c.reason.empty()) {
      ASSERT_TRUE(verdict.ok());
      EXPECT_EQ(verdict->accepted_by_rule, "microphone-input");
      // The accepted result carries the device itself, equal to the one passed in.
      EXPECT_EQ(verdict->device, c.device);
    } else {
      ASSERT_FALSE(verdict.ok());
      const auto& d = c.device;
      // The same layout as the downlink text but without the virtual candidate field.
      EXPECT_EQ(verdict.error(),
                "UPLINK_SOURCE_DEVICE_INVALID|" + c.reason + "; id=" + d.id + "; label=" + d.label +
                    "; category=" + d.category + "; direction=" + d.direction +
                    "; availability=" + d.availability + "; accepted_by_rule=rejected");
    }
  }
}

// The page routes devices by the same shared fixture: every endpoint in it carries the verdicts the
// host's rules must give, so a route the page reports ready is one the host accepts.
TEST(SourceRulesFixture, EveryDeviceGetsTheVerdictsThePageExpects) {
  // Built from a source directory set at compile time, so the test finds the fixture from any
  // working directory.
  const std::filesystem::path path =
      std::filesystem::path(KESTREL_SOURCE_DIR) / "tests/fixtures/devices.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const Json fixture = Json::parse(in);
  // Generic, so that it takes the uplink and the downlink verdict alike. An accepted device gives
  // JSON null, which is how the fixture must write "no refusal" for the comparisons below to hold.
  const auto reason_of = [](const auto& verdict, const std::string& code) -> Json {
    if (verdict.ok()) return nullptr;
    // "CODE|reason; id=...": the reason alone
    const std::string& text = verdict.error();
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(text.rfind(code + "|", 0), 0u) << text;
    const auto start = code.size() + 1;
    // From just after the bar to the first "; id=". For "CODE|too old; id=x" that is "too old".
    // The label comes later in the text, so its content cannot move the cut.
    return text.substr(start, text.find("; id=") - start);
  };

  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(fixture.at("devices").empty());
  for (const Json& entry : fixture.at("devices")) {
    const AudioDeviceInfo device{entry.at("id"), entry.at("label"), entry.at("category"),
                                 entry.at("direction"), entry.at("availability")};
    // Adds the label to each failure message, as the checks in the loop do not name the device
    // themselves.
    SCOPED_TRACE(device.label);
    // The fixture states the category, and this ties it to the label and direction, so the
    // verdicts below rest on a category the host would work out itself.
    EXPECT_EQ(device_category(device.label, device.direction), device.category);

    const Json& uplink = entry.at("native").at("uplink");
    // EXPECT keeps the loop going after a mismatch, so one run reports each device that differs.
    EXPECT_EQ(classify_uplink_source(device).accepted_by_rule, uplink.at("acceptedByRule"));
    EXPECT_EQ(reason_of(validate_uplink_source_device(device), "UPLINK_SOURCE_DEVICE_INVALID"),
              uplink.at("refusal"));

    const Json& downlink = entry.at("native").at("downlink");
    const DownlinkSourceCandidate candidate = classify_downlink_source(device);
    EXPECT_EQ(candidate.accepted_by_rule, downlink.at("acceptedByRule"));
    EXPECT_EQ(reason_of(validate_downlink_source_device(device), "DOWNLINK_SOURCE_DEVICE_INVALID"),
              downlink.at("refusal"));
    // The flags are compared one by one besides the verdict, because a device with several risks
    // is refused with a single reason and a wrong flag could hide behind it.
    const Json& flags = downlink.at("flags");
    EXPECT_EQ(candidate.customer_output, flags.at("customer_output"));
    EXPECT_EQ(candidate.virtual_customer_candidate, flags.at("virtual_customer_candidate"));
    EXPECT_EQ(candidate.monitor, flags.at("monitor"));
    EXPECT_EQ(candidate.generic_output, flags.at("generic_output"));
    EXPECT_EQ(candidate.physical_playback_risk, flags.at("physical_playback_risk"));
    EXPECT_EQ(candidate.shared_output_risk, flags.at("shared_output_risk"));
  }
}

}  // namespace
}  // namespace kestrel
