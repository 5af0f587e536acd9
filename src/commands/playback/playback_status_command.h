// The command with which the page has the native side build one "tts.playback" event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "commands/playback/playback_status_event.h"
#include "lib/command.h"

namespace kestrel {

struct PlaybackStatusCommandRequest {
  std::string route;
  std::string utterance_key;
  std::string generation_token;
  std::optional<std::string> playback_device_id;
  std::string status;
  std::optional<std::uint64_t> first_pcm_chunk_ms;
  std::optional<std::uint64_t> first_pcm_append_ms;
  std::optional<std::uint64_t> audible_total_latency_ms;
  std::optional<std::string> error_code;
  std::optional<std::string> error_reason;
};

// Strict reading: an object with only the ten keys (plus the two the page's speech bridge adds,
// `translationEventType` and `translationRevision`, which are ignored) or an array of exactly ten
// values. The error is the reading detail ("unknown field `x`", ...).
Result<PlaybackStatusCommandRequest> read_playback_status_command_request(const Json& value);

Result<PlaybackStatusEvent> build_status_event_from_request(
    const PlaybackStatusCommandRequest& request);

// Task body of `playback_build_tts_status_event`: reads `request`, answers the event with its ten
// keys in the record's order.
boost::asio::awaitable<CommandResult> playback_build_tts_status_event(CommandContext context,
                                                                      CommandArgs args);

}  // namespace kestrel
