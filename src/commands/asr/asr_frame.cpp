/*
 * Builds the messages a recognition session sends and reads the ones it receives; nothing is kept
 * between calls. An encoded frame is four header bytes, a four-byte big-endian length and a gzip
 * payload. The full request's JSON is layered: defaults and config values, then the page's
 * override, then the two timing numbers. An incoming frame is first read by its header and, when
 * that fails, searched for gzip or JSON; the text found goes to `parse_asr_result_payload`. The
 * last functions check a header value and grade connection failures.
 */
#include "commands/asr/asr_frame.h"

#include <fmt/format.h>

#include <limits>

#include "commands/asr/asr_gzip.h"
#include "lib/utf8.h"
#include "net/upgrade_header.h"

namespace kestrel {
namespace {

constexpr std::uint8_t kByte0 = 0x11;  // version 1, one header word
constexpr std::uint8_t kGzip = 1;

// Most significant byte first: 258 is written as 00 00 01 02.
void put_u32(std::string& out, std::uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}

// The caller must have checked that four bytes exist at `at`. The inner cast to an unsigned byte
// keeps values from 0x80 up from being sign-extended.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string language_code(std::string_view source_language) {
  auto trimmed = utf8::trim(source_language);
  if (trimmed == "zh" || trimmed == "zh-CN" || trimmed == "zh_cn") return "zh-CN";
  return "en-US";
}

std::string result_type_word(const std::optional<std::string>& result_type) {
  std::string word(utf8::trim(result_type.value_or("")));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "full" ? "full" : "single";
}

// Keys the override may not set. The last two must be listed although they are written later:
// `put_asr_request_number` writes nothing for an absent or zero value, and an override's value
// would then survive.
bool is_protected_key(const std::string& key) {
  return key == "model_name" || key == "result_type" || key == "show_utterances" ||
         key == "end_window_size" || key == "force_to_speech_time";
}

Status apply_override(Json& request, const std::optional<std::string>& parameters) {
  if (!parameters || is_blank(*parameters)) return {};
  Json parsed;
  try {
    parsed = parse_peer_json(utf8::trim(*parameters));
  } catch (const Json::exception& e) {
    return fail("ASR_PARAMETERS_INVALID_JSON|" + utf8::make_valid(e.what()));
  }
  // Accepts both `{"request":{"enable_itn":false}}` and `{"enable_itn":false}`. The pointer looks
  // into `parsed`, which must therefore outlive the loop below.
  const Json* override_value = &parsed;
  if (parsed.is_object()) {
    if (auto inner = parsed.find("request"); inner != parsed.end() && inner->is_object()) {
      override_value = &*inner;
    }
  }
  if (!override_value->is_object()) {
    return fail("ASR_PARAMETERS_INVALID|request override must be a JSON object");
  }
  // Merges one level deep: a nested object replaces an earlier value whole.
  for (const auto& [key, value] : override_value->items()) {
    if (!is_protected_key(key)) request[key] = value;
  }
  return {};
}

// The structured reading of a full server response: the payload, or nothing when the frame is not
// one (the fallback scan then looks at it).
std::optional<Result<std::string>> structured_payload(std::string_view frame) {
  if (frame.size() < 8) return std::nullopt;
  const auto byte0 = static_cast<std::uint8_t>(frame[0]);
  const std::size_t header_words = byte0 & 0x0F;
  if ((byte0 >> 4) != 1 || header_words < 1) return std::nullopt;
  // The header is counted in four-byte words: 0x11 has one, so the length field starts at byte 4.
  std::size_t at = header_words * 4;
  if (frame.size() < at) return std::nullopt;
  const auto byte1 = static_cast<std::uint8_t>(frame[1]);
  if ((byte1 >> 4) != asr_message::kFullServerResponse) return std::nullopt;
  const std::uint8_t flags = byte1 & 0x0F;
  // These flags put four more bytes before the length: with a one-word header it moves to byte 8
  // and the payload to byte 12.
  if (flags == 1 || flags == 3) at += 4;
  if (frame.size() < at + 4) return std::nullopt;
  const std::size_t size = get_u32(frame, at);
  at += 4;
  // The check above keeps `at` within the frame, so the subtraction cannot wrap; bytes after the
  // payload are ignored.
  if (frame.size() - at < size) return std::nullopt;
  std::string_view payload = frame.substr(at, size);
  const std::uint8_t compression = static_cast<std::uint8_t>(frame[2]) & 0x0F;
  if (compression == 0) return Result<std::string>(std::string(payload));
  if (compression != kGzip) return std::nullopt;
  auto inflated = gunzip_asr_payload(payload);
  // A payload that does not inflate is no error yet; the fallback scan gets its turn.
  if (!inflated) return std::nullopt;
  return inflated;
}

bool is_json(std::string_view bytes) { return Json::accept(bytes); }

constexpr std::string_view kGzipMagic = "\x1f\x8b";

// Tries the whole frame before any part of it. Once gzip's two-byte mark is found, inflating from
// there is final, failure included; otherwise JSON is tried from the first bracket only and must
// run to the frame's end.
Result<std::string> fallback_payload(std::string_view frame) {
  if (frame.size() >= 3 && frame.starts_with(kGzipMagic)) return gunzip_asr_payload(frame);
  if (is_json(frame)) return std::string(frame);
  if (auto magic = frame.find(kGzipMagic); magic != std::string_view::npos) {
    return gunzip_asr_payload(frame.substr(magic));
  }
  if (auto open = frame.find_first_of("[{"); open != std::string_view::npos) {
    if (is_json(frame.substr(open))) return std::string(frame.substr(open));
  }
  return fail("ASR_PROVIDER_FRAME_INVALID|unsupported provider frame");
}

}  // namespace

// `payload` must already be gzip data, as the third byte declares it so on every frame. Type,
// flags and serialization keep their low four bits: type 2 with flags 0 gives 0x20. A payload of
// 100 bytes makes a 108-byte frame.
Result<std::string> encode_asr_frame(std::uint8_t message_type, std::uint8_t flags,
                                     std::uint8_t serialization, std::string_view payload) {
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail("ASR_FRAME_TOO_LARGE|payload exceeds u32 size");
  }
  std::string frame;
  frame.reserve(8 + payload.size());
  frame.push_back(static_cast<char>(kByte0));
  frame.push_back(static_cast<char>((message_type & 0x0F) << 4 | (flags & 0x0F)));
  frame.push_back(static_cast<char>((serialization & 0x0F) << 4 | kGzip));
  frame.push_back(0);
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

Result<std::string> build_asr_audio_frame(std::span<const std::uint8_t> pcm) {
  if (pcm.empty()) return fail("ASR_AUDIO_INVALID|pcm must not be empty");
  auto compressed = gzip_asr_payload(pcm);
  if (!compressed) return std::move(compressed).take_error();
  return encode_asr_frame(asr_message::kAudioOnlyRequest, 0, kAsrSerializationNone, *compressed);
}

void put_asr_request_number(Json& root, const char* key, std::optional<std::uint32_t> value) {
  if (value && *value != 0) root["request"][key] = *value;
}

Result<std::string> build_asr_full_request_json(const ValidatedAsrConfig& config) {
  if (auto valid = validate_asr_config(config); !valid) return std::move(valid).take_error();
  Json root;
  root["user"] =
      Json{{"uid", "window-2"}, {"platform", kAsrClientPlatform}, {"app_version", "phase-1"}};
  root["audio"] = Json{{"format", "pcm"},
                       {"codec", "raw"},
                       {"rate", config.sampleRate},
                       {"bits", 16},
                       {"channel", config.channels},
                       {"language", language_code(config.sourceLanguage)}};
  root["request"] = Json{{"model_name", "bigmodel"},
                         {"show_utterances", config.showUtterances.value_or(true)},
                         {"result_type", result_type_word(config.resultType)},
                         {"enable_nonstream", config.enableNonstream.value_or(true)},
                         {"enable_itn", true},
                         {"enable_punc", true},
                         {"enable_ddc", false}};
  if (auto applied = apply_override(root["request"], config.volcanoAsrParameters); !applied) {
    return std::move(applied).take_error();
  }
  put_asr_request_number(root, "end_window_size", config.endWindowSize);
  put_asr_request_number(root, "force_to_speech_time", config.forceToSpeechTime);
  try {
    return to_compact_json(root);
  } catch (const Json::exception& e) {
    return fail(std::string("ASR_JSON_ENCODE_FAILED|") + e.what());
  }
}

// Returns the compressed JSON without a frame header, unlike `build_asr_audio_frame`, which
// returns a whole frame.
Result<std::string> build_asr_full_request(const ValidatedAsrConfig& config) {
  auto text = build_asr_full_request_json(config);
  if (!text) return std::move(text).take_error();
  return gzip_asr_payload(*text);
}

Result<AsrResultEvent> parse_asr_server_frame(std::string_view route, std::string_view frame,
                                              std::int64_t received_at) {
  if (frame.empty()) return fail("ASR_PROVIDER_FRAME_INVALID|frame is empty");
  // An empty optional means the header reading did not work; only the fallback can leave an error
  // inside it.
  auto payload = structured_payload(frame);
  if (!payload) payload = fallback_payload(frame);
  if (!*payload) return std::move(*payload).take_error();
  return parse_asr_result_payload(route, **payload, received_at);
}

Status check_asr_header_value(std::string_view value) {
  if (!is_safe_header_value(value))
    return fail("ASR_WS_HEADER_FAILED|failed to parse header value");
  return {};
}

std::string map_asr_connect_error(std::string_view client_text, unsigned http_status) {
  // Status 0 stands for no HTTP status to report. With this reason and default only 401 and 403
  // come out fatal: 401 gives `fatal=true`, 500 gives `fatal=false`.
  if (http_status != 0) {
    return fmt::format("ASR_WS_HANDSHAKE_FAILED|status={}|fatal={}", http_status,
                       classify_asr_lifecycle("websocket handshake", http_status, false));
  }
  return fmt::format("ASR_WS_CONNECT_FAILED|{}", client_text);
}

bool classify_asr_lifecycle(std::string_view reason, std::optional<unsigned> http_status,
                            bool default_fatal) {
  // Order decides: 401 and 403 are fatal even with an idle reason, and an idle reason is not fatal
  // even when `default_fatal` is true.
  if (http_status && (*http_status == 401 || *http_status == 403)) return true;
  std::string lowered = utf8::to_lower(utf8::trim(reason));
  for (std::string_view benign : {"idle timeout", "timed out waiting for audio", "asr idle"}) {
    if (lowered.find(benign) != std::string::npos) return false;
  }
  return default_fatal;
}

}  // namespace kestrel
