/*
 * Turns the page's JSON argument into a checked "tts.playback" event and answers with that event.
 * Reading has two stages: an object or an array is first laid out as ten pointers in the order of
 * kRequestFields, then one routine reads those positions into the typed request. Blank texts and
 * unknown statuses are judged only afterwards, by the event module, so a malformed argument is
 * reported before a bad value. The pointers refer into the caller's JSON, which has to outlive the
 * reading; the finished request holds copies.
 */
#include "commands/playback/playback_status_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kestrel {

namespace {

// A name's position is also its index in read_fields and in the array form, so a change of order
// here has to be made in read_fields too.
constexpr std::array<std::string_view, 10> kRequestFields = {
    "route",     "utteranceKey",    "generationToken",  "playbackDeviceId",
    "status",    "firstPcmChunkMs", "firstPcmAppendMs", "audibleTotalLatencyMs",
    "errorCode", "errorReason"};

// What the page's speech bridge adds to the ten fields; read past, never used.
constexpr std::array<std::string_view, 2> kIgnoredPageFields = {"translationEventType",
                                                                "translationRevision"};

// A missing key and an explicit null fail differently: a null pointer gives "missing field
// `route`", while a JSON null is a present value of the wrong type.
Result<std::string> required_text(const Json* value, std::string_view field) {
  if (!value) return fail(fmt::format("missing field `{}`", field));
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return value->get<std::string>();
}

// An empty string stays a present value at this stage; make_playback_status_event later drops a
// blank error code or reason.
Result<std::optional<std::string>> optional_text(const Json* value) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// Zero and absent stay distinct: 0 becomes a present 0, while a missing key or null becomes no
// value.
Result<std::optional<std::uint64_t>> optional_millis(const Json* value) {
  if (!value || value->is_null()) return std::optional<std::uint64_t>();
  auto n = json_to_u64(*value);
  if (!n) return std::move(n).take_error();
  return std::optional<std::uint64_t>(*n);
}

template <class T>
Status take(T& target, Result<T> read) {
  if (!read) return std::move(read).take_error();
  target = std::move(*read);
  return {};
}

// The ten values in declared order, each possibly absent; the first field that fails is the error.
Result<PlaybackStatusCommandRequest> read_fields(const std::array<const Json*, 10>& v) {
  PlaybackStatusCommandRequest r;
  // A braced list is evaluated from left to right, and all ten reads run even when an early one
  // fails. With a missing route and a numeric status, the loop below therefore reports the route.
  const Status steps[] = {
      take(r.route, required_text(v[0], kRequestFields[0])),
      take(r.utterance_key, required_text(v[1], kRequestFields[1])),
      take(r.generation_token, required_text(v[2], kRequestFields[2])),
      take(r.playback_device_id, optional_text(v[3])),
      take(r.status, required_text(v[4], kRequestFields[4])),
      take(r.first_pcm_chunk_ms, optional_millis(v[5])),
      take(r.first_pcm_append_ms, optional_millis(v[6])),
      take(r.audible_total_latency_ms, optional_millis(v[7])),
      take(r.error_code, optional_text(v[8])),
      take(r.error_reason, optional_text(v[9])),
  };
  for (const Status& step : steps) {
    if (!step) return fail(step.error());
  }
  return r;
}

std::string expected_fields() {
  std::string text;
  for (std::size_t i = 0; i < kRequestFields.size(); ++i) {
    text += fmt::format("{}`{}`", i == 0 ? "" : ", ", kRequestFields[i]);
  }
  return text;
}

}  // namespace

Result<PlaybackStatusCommandRequest> read_playback_status_command_request(const Json& value) {
  // The braces set every pointer to null, which is how a key that never turns up is recognised
  // later.
  std::array<const Json*, 10> fields{};
  if (value.is_array()) {
    // Optional values cannot be left off the end of an array: nine values are refused, and an
    // absent one has to be sent as null.
    if (value.size() != kRequestFields.size()) {
      return fail(fmt::format(
          "invalid length {}, expected struct PlaybackStatusCommandRequest with 10 elements",
          value.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
    return read_fields(fields);
  }
  if (!value.is_object()) {
    return fail(invalid_type(value, "struct PlaybackStatusCommandRequest"));
  }
  for (const auto& [key, member] : value.items()) {
    auto known = std::find(kRequestFields.begin(), kRequestFields.end(), key);
    if (known != kRequestFields.end()) {
      // This is the address of the element inside `value`, not of a loop copy, so it still holds
      // after the loop.
      fields[static_cast<std::size_t>(known - kRequestFields.begin())] = &member;
    } else if (std::find(kIgnoredPageFields.begin(), kIgnoredPageFields.end(), key) ==
               kIgnoredPageFields.end()) {
      return fail(fmt::format("unknown field `{}`, expected one of {}", key, expected_fields()));
    }
  }
  return read_fields(fields);
}

Result<PlaybackStatusEvent> build_status_event_from_request(
    const PlaybackStatusCommandRequest& request) {
  auto identity = check_playback_identity(request.route, request.utterance_key,
                                          request.generation_token, request.playback_device_id);
  // Status is judged only in the last step, so a request with both a blank route and an invalid
  // status reports the route.
  if (!identity) return std::move(identity).take_error();
  identity->first_pcm_chunk_ms = request.first_pcm_chunk_ms;
  identity->first_pcm_append_ms = request.first_pcm_append_ms;
  identity->audible_total_latency_ms = request.audible_total_latency_ms;
  return make_playback_status_event(*identity, request.status, request.error_code,
                                    request.error_reason);
}

boost::asio::awaitable<CommandResult> playback_build_tts_status_event(CommandContext context,
                                                                      CommandArgs args) {
  auto raw = args.value("request");
  if (!raw) co_return std::move(raw).take_error();
  auto request = read_playback_status_command_request(*raw);
  if (!request) co_return args.error("request", request.error());
  auto event = build_status_event_from_request(*request);
  if (!event) co_return std::move(event).take_error();
  // The reply is the event's own text, the ten keys in the record's order, which the page reads
  // as an object.
  auto text = write_playback_status_event_json(*event);
  if (!text) co_return std::move(text).take_error();
  co_return OrderedJson::parse(*text);
}

}  // namespace kestrel
