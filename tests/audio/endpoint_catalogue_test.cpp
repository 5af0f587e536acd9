/*
 * Checks how audio endpoints are listed and looked up, against a fake backend that tests fill with
 * endpoints and injected faults. A fault is tied to the n-th call of a step, counted from zero
 * over the backend's life, so the order of calls within a test matters. Errors are texts of the
 * form `CODE|detail`; the lookup puts its own code in front of an error from the listing, while
 * the command hands that error on unchanged.
 */
#include "audio/devices/endpoint_catalogue.h"

#include <gtest/gtest.h>

#include "audio/devices/list_devices_command.h"
#include "audio/devices/source_rules.h"
#include "virtual_audio.h"

namespace kestrel {
namespace {

using audio::Step;
using testing::fault;
using testing::VirtualAudioTest;

class EndpointCatalogueTest : public VirtualAudioTest {
 protected:
  // Outputs and inputs are added in turn, and one name carries blanks, so that grouping by
  // direction and trimming of labels show up in the result.
  void add_standard_devices() {
    add_output("{out-cable}", "CABLE Input (VB-Audio Virtual Cable)");
    add_input("{in-mic}", "  Headset Microphone ");
    add_output("{out-spk}", "Speakers (Realtek)");
    add_input("{in-cable}", "CABLE Output (VB-Audio Virtual Cable)");
  }
};

TEST_F(EndpointCatalogueTest, ListsInputsFirstInSystemOrder) {
  add_standard_devices();
  auto list = list_audio_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  // The inputs come first although {out-cable} was added first; within a direction the order of
  // adding stays. "CABLE Output" is a microphone here because its endpoint is an input, whatever
  // its name says.
  std::vector<AudioDeviceInfo> expected = {
      {"{in-mic}", "Headset Microphone", "microphone", "input", "available"},
      {"{in-cable}", "CABLE Output (VB-Audio Virtual Cable)", "microphone", "input", "available"},
      {"{out-cable}", "CABLE Input (VB-Audio Virtual Cable)", "output", "output", "available"},
      {"{out-spk}", "Speakers (Realtek)", "output", "output", "available"},
  };
  EXPECT_EQ(*list, expected);
  EXPECT_EQ(backend->threads_inside(), 0);
}

TEST_F(EndpointCatalogueTest, PerEndpointFailuresNeverFailTheList) {
  add_output("{a}", "Alpha");
  add_output("{b}", "Bravo");
  add_output("{c}", "Charlie");
  audio::VirtualEndpointSpec nameless;
  // No friendly_name is set, so this endpoint has to get the fallback label without an injected
  // fault.
  nameless.id = "{d}";
  nameless.flow = audio::DataFlow::render;
  backend->add_endpoint(nameless);
  // Item 0 cannot be fetched, the id of the next cannot be read: both are skipped silently.
  backend->inject(Step::item, 0, fault(0x80004005, "item failed"));
  // Indexes count calls, not endpoints. {a} is never fetched, so id read 0 belongs to {b}; {b} is
  // dropped, so name read 0 belongs to {c}. An endpoint without an id is useless to callers, but
  // one without a name is kept under a generic label.
  backend->inject(Step::endpoint_id, 0, fault(0x80004005, "id failed"));
  backend->inject(Step::friendly_name, 0, fault(0x80004005, "name failed"));
  auto list = list_audio_devices();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "{c}");
  EXPECT_EQ((*list)[0].label, "Windows audio endpoint");
  EXPECT_EQ((*list)[1].id, "{d}");
  EXPECT_EQ((*list)[1].label, "Windows audio endpoint");
  EXPECT_EQ((*list)[1].category, "output");
}

// One direction may fail as long as the other yields a device; the errors surface only when the
// whole list would be empty.
TEST_F(EndpointCatalogueTest, DirectionFailures) {
  struct Case {
    std::vector<std::pair<Step, std::uint64_t>> faults;
    bool with_outputs;
    std::string error;  // "" when the outputs alone are the answer
  } cases[] = {
      {{{Step::enumerate, 0}}, true, ""},
      {{}, false, "DEVICE_ENUM_EMPTY|no usable Windows audio endpoints"},
      {{{Step::enumerate, 0}, {Step::count, 0}},
       true,
       "DEVICE_ENUM_EMPTY|no usable Windows audio endpoints; input:DEVICE_ENUM_ENDPOINTS_FAILED|"
       "boom (0x80004005); output:DEVICE_ENUM_COUNT_FAILED|boom (0x80004005)"},
  };
  for (const auto& c : cases) {
    // The fault indexes need call counts that start at zero, and the second case needs no
    // endpoints, so each case sets up afresh.
    SetUp();
    if (c.with_outputs) add_output("{o}", "Line Out");
    // Call 0 of enumerate is the input pass. In the last case that pass ends there and never
    // counts, so count 0 falls to the output pass, and the error lists input before output.
    for (auto [step, index] : c.faults) backend->inject(step, index, fault(0x80004005, "boom"));
    auto list = list_audio_devices();
    if (c.error.empty()) {
      ASSERT_TRUE(list.ok()) << list.error();
      ASSERT_EQ(list->size(), 1u);
      EXPECT_EQ((*list)[0].id, "{o}");
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error(), c.error);
    }
  }
}

TEST_F(EndpointCatalogueTest, ThreadSetUpAndEnumeratorFailures) {
  add_standard_devices();
  backend->inject(Step::enter_thread, 0, fault(0x8001010E, "wrong thread"));
  auto refused = list_audio_devices();
  ASSERT_FALSE(refused.ok());
  // This error shows the bare code and drops the message "wrong thread", unlike the errors of
  // later steps.
  EXPECT_EQ(refused.error(), "DEVICE_ENUM_COM_INIT_FAILED|HRESULT 0x8001010E");

  // A thread already set up another way carries on and is left as it was.
  backend->inject(Step::enter_thread, 1, fault(audio::kCodeChangedMode, "changed mode"));
  auto listed = list_audio_devices();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 4u);
  // The refused entry left nothing to undo; a leave without a matching entry would unbalance this
  // count.
  EXPECT_EQ(backend->threads_inside(), 0);

  // Index 1 is the third listing: the first stopped before it made an enumerator, and the second
  // used call 0.
  backend->inject(Step::create_enumerator, 1, fault(audio::kCodeServerNotRunning, "no server "));
  auto no_server = list_audio_devices();
  ASSERT_FALSE(no_server.ok());
  EXPECT_EQ(no_server.error(), "DEVICE_ENUM_ENUMERATOR_FAILED|no server (0x88890010)");
  EXPECT_EQ(backend->threads_inside(), 0);
}

TEST_F(EndpointCatalogueTest, FindsByTrimmedExactId) {
  add_standard_devices();
  // Blanks around the id are trimmed, U+3000 included, but the comparison itself is exact, so
  // another case is another id.
  auto found = find_audio_device(" \t{out-cable}\u3000");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->label, "CABLE Input (VB-Audio Virtual Cable)");

  auto other_case = find_audio_device("{OUT-CABLE}");
  ASSERT_FALSE(other_case.ok());
  EXPECT_EQ(other_case.error(), "DOWNLINK_SOURCE_DEVICE_NOT_FOUND|route=downlink id={OUT-CABLE}");

  auto before = backend->calls(Step::create_enumerator);
  auto blank = find_audio_device("  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "DOWNLINK_SOURCE_DEVICE_MISSING|loopbackDeviceId is required");
  EXPECT_EQ(backend->calls(Step::create_enumerator), before) << "a blank id enumerates nothing";
}

// With no devices at all the lookup cannot say "not found": the listing has failed, and its full
// text follows the lookup's code, which gives two separators.
TEST_F(EndpointCatalogueTest, EmptyCatalogueIsAnEnumerationFailureOfTheLookup) {
  auto missing = find_audio_device("{x}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "DOWNLINK_SOURCE_DEVICE_ENUM_FAILED|DEVICE_ENUM_EMPTY|no usable Windows audio "
            "endpoints");
}

TEST_F(EndpointCatalogueTest, ResolvesUplinkSourcesWithTheDownlinkLookupTexts) {
  add_standard_devices();
  auto microphone = resolve_uplink_source_device("{in-mic}");
  ASSERT_TRUE(microphone.ok());
  EXPECT_EQ(microphone->accepted_by_rule, "microphone-input");

  // An unknown id is answered with the downlink code and route even here; only the later check of
  // the direction speaks of uplink.
  auto unknown = resolve_uplink_source_device("{gone}");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "DOWNLINK_SOURCE_DEVICE_NOT_FOUND|route=downlink id={gone}");

  auto speaker = resolve_uplink_source_device("{out-spk}");
  ASSERT_FALSE(speaker.ok());
  EXPECT_TRUE(speaker.error().starts_with(
      "UPLINK_SOURCE_DEVICE_INVALID|route=uplink requires input endpoint; id={out-spk};"));
}

TEST_F(EndpointCatalogueTest, CommandAnswersTheListAsJson) {
  add_output("{o}", "Client Line");
  LogState log;
  // This stub has no data folder, so the command must answer without one.
  struct NoApp : AppHandle {
    Result<std::filesystem::path> app_data_dir() const override { return fail("none"); }
    const PackageInfo& package() const override { return info; }
    PackageInfo info{"app", "1.0.0"};
  } app;
  CommandContext context{app, log};
  auto answer =
      list_devices_placeholder(context, CommandArgs("list_devices_placeholder", Json::object()));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The label affects the category: "Client Line" gives customer-output where "Speakers (Realtek)"
  // gives output.
  EXPECT_EQ(answer->dump(), R"([{"id":"{o}","label":"Client Line","category":"customer-output",)"
                            R"("direction":"output","availability":"available"}])");

  // A new backend without endpoints replaces the fixture's; the command must then fail rather than
  // answer an empty array.
  audio::install_backend(std::make_shared<audio::VirtualAudioBackend>());
  auto empty =
      list_devices_placeholder(context, CommandArgs("list_devices_placeholder", Json::object()));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "DEVICE_ENUM_EMPTY|no usable Windows audio endpoints");
}

}  // namespace
}  // namespace kestrel
