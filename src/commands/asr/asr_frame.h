// The recognition service's binary frames: a 4-byte header (version and header size, message type
// and flags, serialization and compression, reserved), a 4-byte big-endian payload size and the
// payload. The client sends one full request (gzip JSON) and then one audio frame (gzip PCM) per
// chunk; the service answers with full responses (JSON, plain or gzip) and error responses. All of
// it is stateless and safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/asr/asr_result.h"
#include "commands/asr/asr_start_config.h"
#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

namespace asr_message {
inline constexpr std::uint8_t kFullClientRequest = 1;
inline constexpr std::uint8_t kAudioOnlyRequest = 2;
inline constexpr std::uint8_t kFullServerResponse = 9;
inline constexpr std::uint8_t kErrorResponse = 15;
}  // namespace asr_message

inline constexpr std::uint8_t kAsrSerializationNone = 0;
inline constexpr std::uint8_t kAsrSerializationJson = 1;

// What the service is told the client runs on; nothing reads it back.
inline constexpr std::string_view kAsrClientPlatform = "linux-webkitgtk";

// The compression nibble is always gzip: the encoder only carries gzip payloads.
Result<std::string> encode_asr_frame(std::uint8_t message_type, std::uint8_t flags,
                                     std::uint8_t serialization, std::string_view payload);

// "ASR_AUDIO_INVALID|pcm must not be empty", or the gzip failure.
Result<std::string> build_asr_audio_frame(std::span<const std::uint8_t> pcm);

// The request JSON, compact with keys in ascending order, before compression.
Result<std::string> build_asr_full_request_json(const ValidatedAsrConfig& config);
// Its gzip, ready to frame as a full client request.
Result<std::string> build_asr_full_request(const ValidatedAsrConfig& config);

void put_asr_request_number(Json& root, const char* key, std::optional<std::uint32_t> value);

// A full server response, or anything the fallback scan can find a JSON payload in; the payload
// then goes through parse_asr_result_payload.
Result<AsrResultEvent> parse_asr_server_frame(std::string_view route, std::string_view frame,
                                              std::int64_t received_at);

// A control character other than TAB, or DEL, would end the header early and let the rest pass as
// request lines: "ASR_WS_HEADER_FAILED|failed to parse header value".
Status check_asr_header_value(std::string_view value);

// An HTTP answer to the upgrade gives "ASR_WS_HANDSHAKE_FAILED|status={}|fatal={}", anything else
// "ASR_WS_CONNECT_FAILED|{}" with the client's text.
std::string map_asr_connect_error(std::string_view client_text, unsigned http_status);

// 401 and 403 are fatal; idle and no-audio reasons are not; otherwise `default_fatal`.
bool classify_asr_lifecycle(std::string_view reason, std::optional<unsigned> http_status,
                            bool default_fatal);

}  // namespace kestrel
