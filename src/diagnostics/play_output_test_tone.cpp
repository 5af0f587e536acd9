/*
 * Plays the generated tone through the playback functions that take a route's request, so the
 * check exercises that path. The arguments become a playback request, which is validated before
 * any sample is made; then one handle carries the append and the finish, in that order. The first
 * failing step ends the command with its error text.
 */
#include "diagnostics/play_output_test_tone.h"

#include "audio/playback/playback_stream.h"
#include "diagnostics/diagnostics_commands.h"

namespace kestrel {

namespace {
constexpr const char* kNoDeviceChosen = "输出设备未选择，请先在设置中选择设备。";
const std::string kPlaybackFailed = "输出设备播放失败：";
}  // namespace

CommandResult play_output_test_tone(CommandContext& context, const CommandArgs& args) {
  auto device_id = args.text("playbackDeviceId");
  if (!device_id) return std::move(device_id).take_error();
  auto route = args.text("route");
  if (!route) return std::move(route).take_error();

  // Any route text other than "uplink" selects downlink; an unknown route is not an error.
  PlaybackRequest request = *route == "uplink" ? uplink_playback_request(std::move(*device_id))
                                               : downlink_playback_request(std::move(*device_id));
  if (auto valid = validate_playback_request(request); !valid) {
    // A validation error containing MISSING gets the message asking for a device choice.
    if (valid.error().find("MISSING") != std::string::npos) return fail(kNoDeviceChosen);
    return fail(kPlaybackFailed + valid.error());
  }

  const std::vector<std::uint8_t> tone = output_test_tone_block();
  PlaybackHandle handle;
  if (auto appended = append_playback_pcm(handle, request, tone); !appended) {
    return fail(kPlaybackFailed + appended.error());
  }
  if (auto finished = finish_playback(handle); !finished) {
    return fail(kPlaybackFailed + finished.error());
  }
  return OrderedJson(nullptr);
}

}  // namespace kestrel
