/*
 * Translates between JSON payloads and the speech service's binary frames, whose numbers are
 * 32-bit and big-endian. For sending, the five frames of one utterance are encoded together before
 * any is used. For receiving, the header is split into four-bit fields, which select an error, a
 * full response or an audio frame; the result owns its data. Each length found in a message is
 * compared with the bytes present before anything behind it is read. Nothing is kept between
 * calls, and failures come back as coded texts.
 */
#include "commands/tts/tts_frame.h"

#include <fmt/format.h>

#include <limits>

#include "commands/tts/tts_gzip.h"
#include "lib/utf8.h"

namespace kestrel {

namespace {

// 4294967296 is the first size a 32-bit length field cannot hold, hence the `>=` in the size
// tests.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
// Types are compared with the upper four bits of a message's second byte and flags with the lower
// four: 0x94 is a full response (9) with an event number (4).
constexpr std::uint8_t kMessageFullResponse = 9;
constexpr std::uint8_t kMessageAudioOnly = 11;
constexpr std::uint8_t kMessageError = 15;
constexpr std::uint8_t kFlagsWithEvent = 4;
constexpr std::uint8_t kSerializationJson = 1;

Error invalid(std::string_view detail) {
  return fail("TTS_SERVER_FRAME_INVALID|" + std::string(detail));
}

// Most significant byte first: 300 is written as 00 00 01 2C.
void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xFF));
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// The caller has checked that four bytes are there.
std::uint32_t get_u32(std::string_view bytes, std::uint64_t at) {
  // The step through uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the other bytes in the OR.
  auto b = [&](std::uint64_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i]));
  };
  return (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
}

// The payload is a view into the received message and is valid only as long as that message; the
// session id is a copy.
struct SessionAndPayload {
  std::optional<std::string> session_id;
  std::string_view payload;
};

// From offset `s`, just behind the event number.
Result<SessionAndPayload> read_frame_session_and_payload(std::string_view message,
                                                         std::uint64_t s) {
  // Sums are made in 64 bits, so a length near the 32-bit maximum cannot wrap round and pass a
  // test.
  const std::uint64_t length = message.size();
  if (length < s + 4) return invalid("truncated frame");
  const std::uint64_t n = get_u32(message, s);
  // The 8 covers both length fields. With s = 8, n = 3 and m = 5, the id starts at 12, the payload
  // length at 15 and the payload at 19, so the message needs 24 bytes.
  if (length < s + n + 8) return invalid("truncated frame");
  SessionAndPayload out;
  // A zero length means the frame names no session, which is reported as an absent id, not an
  // empty one.
  if (n > 0) out.session_id = replace_invalid_utf8(message.substr(s + 4, n));
  const std::uint64_t m = get_u32(message, s + 4 + n);
  if (length < s + 8 + n + m) return invalid("truncated frame");
  out.payload = message.substr(s + 8 + n, m);
  return out;
}

// The number is the lower half of the header's third byte: 0 is copied as it stands, 1 is
// gunzipped, and any other value is refused.
Result<std::string> decompress_tts_payload(std::string_view payload, std::uint8_t compression) {
  if (compression == 0) return std::string(payload);
  if (compression == 1) return gunzip_tts_payload(payload);
  return invalid("unsupported compression");
}

Result<Json> decode_tts_json_payload(std::string_view payload) {
  try {
    return parse_peer_json(payload);
  } catch (const Json::exception& e) {
    // The exception text can quote what was being parsed, so it is made valid UTF-8 before it
    // joins the error.
    return fail("TTS_JSON_DECODE_FAILED|" + replace_invalid_utf8(e.what()));
  }
}

// A payload that is no JSON still reaches the session, as readable text.
Json text_payload(std::string_view payload) {
  return Json{{"message", replace_invalid_utf8(payload)}};
}

}  // namespace

std::string replace_invalid_utf8(std::string_view text) { return utf8::make_valid(text); }

TtsHeaders tts_headers(const PreparedTtsRequest& request) {
  return {{"X-Api-Key", request.api_key}, {"X-Api-Resource-Id", request.resource_id}};
}

// A frame without a session omits the id's length field as well, instead of writing a zero. With
// the payload {} that makes 4 + 4 + 4 + 2 = 14 bytes; the session id "ab" adds 4 + 2, giving 20.
Result<std::string> encode_tts_client_frame(std::uint8_t event,
                                            const std::optional<std::string>& session_id,
                                            const Json& payload) {
  std::string text;
  try {
    text = to_compact_json(payload);
  } catch (const Json::exception& e) {
    return fail(std::string("TTS_JSON_ENCODE_FAILED|") + e.what());
  }
  if (text.size() >= kU32Limit) return fail("TTS_FRAME_TOO_LARGE|payload exceeds u32 size");
  // By the decoder's rules these bytes mean a header of 1 × 4 bytes, type 1 with an event number,
  // JSON, no compression. The character list keeps the final zero byte, at which a plain string
  // literal would end.
  std::string frame = {'\x11', '\x14', '\x10', '\x00'};
  put_u32(frame, event);
  if (session_id) {
    if (session_id->size() >= kU32Limit) {
      return fail("TTS_FRAME_TOO_LARGE|session id exceeds u32 size");
    }
    put_u32(frame, static_cast<std::uint32_t>(session_id->size()));
    frame += *session_id;
  }
  put_u32(frame, static_cast<std::uint32_t>(text.size()));
  frame += text;
  return frame;
}

Result<TtsLivePlan> build_tts_frame_set(const PreparedTtsRequest& request,
                                        const std::string& session_id) {
  if (request.route != "downlink" && request.route != "uplink") {
    return fail("TTS_ROUTE_LIVE_UNSUPPORTED");
  }
  // Only the test trims; the id goes into the plan and the frames as given.
  if (utf8::trim(session_id).empty()) return fail("TTS_SESSION_ID_REQUIRED");
  TtsLivePlan plan;
  plan.session_id = session_id;
  plan.headers = tts_headers(request);
  const Json start_session = {{"event", tts_event::kStartSession},
                              {"namespace", "BidirectionalTTS"},
                              {"req_params",
                               {{"additions", "{\"disable_markdown_filter\":true}"},
                                {"audio_params", {{"format", "pcm"}, {"sample_rate", 24000}}},
                                {"speaker", request.speaker_id}}},
                              {"user", {{"uid", "kestrel2"}}}};
  const Json task_request = {{"event", tts_event::kTaskRequest},
                             {"namespace", "BidirectionalTTS"},
                             {"req_params", {{"text", request.translated_text}}}};
  const std::optional<std::string> id = session_id;
  const Json empty = Json::object();
  // The table holds references to the JSON values above, which therefore have to be named locals
  // that outlive the loop. The two connection frames carry no session id.
  const struct {
    std::string* target;
    std::uint8_t event;
    bool with_session;
    const Json& payload;
  } frames[] = {
      {&plan.start_connection, tts_event::kStartConnection, false, empty},
      {&plan.start_session, tts_event::kStartSession, true, start_session},
      {&plan.task_request, tts_event::kTaskRequest, true, task_request},
      {&plan.finish_session, tts_event::kFinishSession, true, empty},
      {&plan.finish_connection, tts_event::kFinishConnection, false, empty},
  };
  for (const auto& f : frames) {
    auto bytes = encode_tts_client_frame(f.event, f.with_session ? id : std::nullopt, f.payload);
    // One frame that cannot be encoded discards the whole plan, so a caller never gets a partly
    // filled set.
    if (!bytes) return std::move(bytes).take_error();
    *f.target = std::move(*bytes);
  }
  return plan;
}

Result<TtsServerFrame> decode_tts_server_frame(std::string_view message) {
  const std::uint64_t length = message.size();
  if (length < 8) return invalid("frame shorter than header");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(message[i]); };
  // The lower half of the first byte counts four-byte words: 0x11 gives 4 bytes, while 0x12 gives
  // 8, of which the last four are skipped unread.
  const std::uint64_t header = static_cast<std::uint64_t>(byte(0) & 0x0F) * 4;
  if (byte(0) < 0x11 || byte(0) > 0x1F || length < header)
    return invalid("invalid protocol header");
  const std::uint8_t type = byte(1) >> 4;
  const std::uint8_t flags = byte(1) & 0x0F;
  const std::uint8_t serialization = byte(2) >> 4;
  const std::uint8_t compression = byte(2) & 0x0F;

  // Error frames are handled before the flags test because they have a code where the others have
  // an event number.
  if (type == kMessageError) {
    if (length < header + 8) return invalid("truncated frame");
    const std::uint64_t m = get_u32(message, header + 4);
    if (length < header + 8 + m) return invalid("truncated frame");
    TtsErrorFrame frame;
    frame.code = get_u32(message, header);
    auto plain = decompress_tts_payload(message.substr(header + 8, m), compression);
    if (!plain) return std::move(plain).take_error();
    if (plain->empty()) {
      frame.payload = Json::object();
    } else {
      auto parsed = decode_tts_json_payload(*plain);
      // An unreadable error payload is wrapped as text instead of failing, so the code still
      // reaches the caller.
      frame.payload = parsed ? std::move(*parsed) : text_payload(*plain);
    }
    return TtsServerFrame(std::move(frame));
  }
  if (flags != kFlagsWithEvent) return invalid("missing event number");
  if (length < header + 4) return invalid("truncated frame");
  const std::uint32_t event = get_u32(message, header);

  if (type == kMessageFullResponse) {
    auto parts = read_frame_session_and_payload(message, header + 4);
    if (!parts) return std::move(parts).take_error();
    auto plain = decompress_tts_payload(parts->payload, compression);
    if (!plain) return std::move(plain).take_error();
    TtsFullResponse frame;
    frame.event = event;
    frame.session_id = std::move(parts->session_id);
    // A payload declared as JSON has to parse or the frame fails. Any other kind is passed on as
    // text together with its serialization number, or as an empty object when there is none.
    if (serialization == kSerializationJson) {
      auto parsed = decode_tts_json_payload(*plain);
      if (!parsed) return std::move(parsed).take_error();
      frame.payload = std::move(*parsed);
    } else if (plain->empty()) {
      frame.payload = Json::object();
    } else {
      frame.payload = text_payload(*plain);
      frame.payload["serialization"] = serialization;
    }
    return TtsServerFrame(std::move(frame));
  }
  if (type == kMessageAudioOnly) {
    auto parts = read_frame_session_and_payload(message, header + 4);
    if (!parts) return std::move(parts).take_error();
    // The audio bytes are copied, so the frame may outlive the message buffer.
    return TtsServerFrame(TtsAudioFrame{.event = event,
                                        .session_id = std::move(parts->session_id),
                                        .data = std::string(parts->payload)});
  }
  return invalid("unsupported message type");
}

}  // namespace kestrel
