/*
 * Builds, checks and serialises playback events. An identity that has passed the blank checks is
 * joined with a status to make an event, which can then be counted against the ones already
 * emitted and written as ordered text or as a JSON value. Both JSON forms come from one template,
 * so they carry the same keys. The only state that lasts between events is the EmittedStatusKeys
 * the caller passes in; it is changed here without a lock.
 */
#include "commands/playback/playback_status_event.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/utf8.h"

namespace kestrel {

namespace {

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

// An absent value becomes null instead of a left-out key, so the reader finds all ten keys in each
// event. Both branches are wrapped in J to give the conditional a single type.
template <class J>
J optional_json(const std::optional<std::uint64_t>& value) {
  return value ? J(*value) : J(nullptr);
}

template <class J>
J optional_json(const std::optional<std::string>& value) {
  return value ? J(*value) : J(nullptr);
}

// The order of these assignments is the key order when J is OrderedJson. Json sorts its keys, so
// there the same code puts `audibleTotalLatencyMs` first.
template <class J>
J event_json(const PlaybackStatusEvent& event) {
  J out = J::object();
  out["type"] = event.type;
  out["route"] = event.route;
  out["utteranceKey"] = event.utterance_key;
  out["generationToken"] = event.generation_token;
  out["status"] = event.status;
  out["firstPcmChunkMs"] = optional_json<J>(event.first_pcm_chunk_ms);
  out["firstPcmAppendMs"] = optional_json<J>(event.first_pcm_append_ms);
  out["audibleTotalLatencyMs"] = optional_json<J>(event.audible_total_latency_ms);
  out["errorCode"] = optional_json<J>(event.error_code);
  out["errorReason"] = optional_json<J>(event.error_reason);
  return out;
}

}  // namespace

Result<PlaybackIdentity> check_playback_identity(std::string route, std::string utterance_key,
                                                 std::string generation_token,
                                                 std::optional<std::string> playback_device_id) {
  // Trimming serves the test only: a route of " uplink " passes and is stored with its spaces.
  if (is_blank(route)) return fail("PLAYBACK_ROUTE_REQUIRED");
  if (is_blank(utterance_key)) return fail("PLAYBACK_UTTERANCE_KEY_REQUIRED");
  if (is_blank(generation_token)) return fail("PLAYBACK_GENERATION_TOKEN_REQUIRED");
  PlaybackIdentity identity;
  identity.route = std::move(route);
  identity.utterance_key = std::move(utterance_key);
  identity.generation_token = std::move(generation_token);
  identity.playback_device_id = std::move(playback_device_id);
  return identity;
}

std::optional<std::string> trim_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<PlaybackStatusEvent> make_playback_status_event(
    const PlaybackIdentity& identity, const std::string& status,
    const std::optional<std::string>& error_code, const std::optional<std::string>& error_reason) {
  if (is_blank(status)) return fail("PLAYBACK_STATUS_REQUIRED");
  // The comparison uses the untrimmed status: " playing" is not blank, yet it matches no entry and
  // is reported as invalid.
  if (std::find(kPlaybackStatuses.begin(), kPlaybackStatuses.end(), status) ==
      kPlaybackStatuses.end()) {
    return fail("PLAYBACK_STATUS_INVALID");
  }
  // The type keeps its default, and the device id stays behind in the identity because the event
  // has no field for it.
  PlaybackStatusEvent event;
  event.route = identity.route;
  event.utterance_key = identity.utterance_key;
  event.generation_token = identity.generation_token;
  event.status = status;
  event.first_pcm_chunk_ms = identity.first_pcm_chunk_ms;
  event.first_pcm_append_ms = identity.first_pcm_append_ms;
  event.audible_total_latency_ms = identity.audible_total_latency_ms;
  event.error_code = trim_optional_text(error_code);
  event.error_reason = trim_optional_text(error_reason);
  return event;
}

// A repeat is counted, not refused, and the count is a total over all keys: playing, playing,
// completed, playing returns 0, 1, 1, 2. The route is not part of the key, so the same utterance,
// token and status on another route counts as a repeat when both share one record.
Result<CheckedPlaybackStatus> check_playback_status_event(EmittedStatusKeys& emitted,
                                                          const PlaybackStatusEvent& event) {
  if (event.type != "tts.playback") return fail("PLAYBACK_EVENT_TYPE_INVALID");
  if (is_blank(event.utterance_key)) return fail("PLAYBACK_UTTERANCE_KEY_REQUIRED");
  if (is_blank(event.generation_token)) return fail("PLAYBACK_GENERATION_TOKEN_REQUIRED");
  std::string key =
      fmt::format("{}|{}|{}", event.utterance_key, event.generation_token, event.status);
  if (!emitted.keys.insert(std::move(key)).second) ++emitted.repeat_count;
  return CheckedPlaybackStatus{event.first_pcm_chunk_ms, event.first_pcm_append_ms,
                               event.audible_total_latency_ms, emitted.repeat_count};
}

OrderedJson playback_status_event_ordered_json(const PlaybackStatusEvent& event) {
  return event_json<OrderedJson>(event);
}

Result<std::string> write_playback_status_event_json(const PlaybackStatusEvent& event) {
  // An exception from the writer becomes an error result, so callers handle it like any other
  // failure.
  try {
    return to_compact_json(event_json<OrderedJson>(event));
  } catch (const std::exception& e) {
    return fail(std::string("PLAYBACK_EVENT_SERIALIZE_FAILED|") + e.what());
  }
}

Result<Json> playback_status_event_to_value(const PlaybackStatusEvent& event) {
  Json value = event_json<Json>(event);
  // The value travels as text later; a text that cannot be written is refused here, where the
  // caller still has a fallback.
  try {
    (void)to_compact_json(value);
  } catch (const std::exception& e) {
    return fail(std::string("PLAYBACK_EVENT_SERIALIZE_FAILED|") + e.what());
  }
  return value;
}

}  // namespace kestrel
