// The "tts.playback" event: how far one synthesized utterance has got on its way to an output
// device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

inline constexpr std::array<std::string_view, 7> kPlaybackStatuses = {
    "requested", "first_chunk", "buffered", "playing", "completed", "failed", "cancelled"};

// Route, utterance key and generation token of one utterance, with its optional latencies.
struct PlaybackIdentity {
  std::string route;
  std::string utterance_key;
  std::string generation_token;
  std::optional<std::string> playback_device_id;
  std::optional<std::uint64_t> first_pcm_chunk_ms;
  std::optional<std::uint64_t> first_pcm_append_ms;
  std::optional<std::uint64_t> audible_total_latency_ms;
};

struct PlaybackStatusEvent {
  std::string type = "tts.playback";
  std::string route;
  std::string utterance_key;
  std::string generation_token;
  std::string status;
  std::optional<std::uint64_t> first_pcm_chunk_ms;
  std::optional<std::uint64_t> first_pcm_append_ms;
  std::optional<std::uint64_t> audible_total_latency_ms;
  std::optional<std::string> error_code;
  std::optional<std::string> error_reason;

  bool operator==(const PlaybackStatusEvent&) const = default;
};

// The status keys a sender has emitted, with the count of repeats.
struct EmittedStatusKeys {
  std::set<std::string> keys;
  std::uint64_t repeat_count = 0;
};

struct CheckedPlaybackStatus {
  std::optional<std::uint64_t> first_pcm_chunk_ms;
  std::optional<std::uint64_t> first_pcm_append_ms;
  std::optional<std::uint64_t> audible_total_latency_ms;
  std::uint64_t repeat_count = 0;
};

// The identity with the texts unchanged and no latencies, or PLAYBACK_ROUTE_REQUIRED /
// PLAYBACK_UTTERANCE_KEY_REQUIRED / PLAYBACK_GENERATION_TOKEN_REQUIRED for a blank one (tested in
// that order). Neither the route's value nor the device id is judged.
Result<PlaybackIdentity> check_playback_identity(std::string route, std::string utterance_key,
                                                 std::string generation_token,
                                                 std::optional<std::string> playback_device_id);

// Trimmed of Unicode white space; blank becomes nothing.
std::optional<std::string> trim_optional_text(const std::optional<std::string>& text);

// PLAYBACK_STATUS_REQUIRED for a blank status, PLAYBACK_STATUS_INVALID for one that is not
// exactly one of the seven.
Result<PlaybackStatusEvent> make_playback_status_event(
    const PlaybackIdentity& identity, const std::string& status,
    const std::optional<std::string>& error_code, const std::optional<std::string>& error_reason);

// Checks type, utterance key and generation token, then records the status key
// ("{utteranceKey}|{generationToken}|{status}"); a repeat raises the count. A failure changes
// nothing.
Result<CheckedPlaybackStatus> check_playback_status_event(EmittedStatusKeys& emitted,
                                                          const PlaybackStatusEvent& event);

// The ten keys in the record's order, absent values as null.
OrderedJson playback_status_event_ordered_json(const PlaybackStatusEvent& event);
// Compact JSON text of the ten keys in the record's order.
Result<std::string> write_playback_status_event_json(const PlaybackStatusEvent& event);
// A run-time JSON object (keys in ascending order), as the speech-translation sessions send it.
Result<Json> playback_status_event_to_value(const PlaybackStatusEvent& event);

}  // namespace kestrel
