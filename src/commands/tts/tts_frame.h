// The synthesis service's binary event frames: a 4-byte header, an event number (or, in error
// frames, an error code), an optional session id and a payload, all lengths big-endian 32-bit.
// The client's five frames are encoded once, when a request is planned; the session only copies
// them out. Decoding never trusts a length: every one is checked against what is left of the
// message in 64-bit arithmetic, and text from the service is made valid UTF-8 before it can reach
// a JSON event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "commands/tts/tts_prepared_request.h"
#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

namespace tts_event {
inline constexpr std::uint8_t kStartConnection = 1;
inline constexpr std::uint8_t kFinishConnection = 2;
inline constexpr std::uint8_t kStartSession = 100;
inline constexpr std::uint8_t kFinishSession = 102;
inline constexpr std::uint8_t kTaskRequest = 200;
inline constexpr std::uint32_t kConnectionFailed = 51;
inline constexpr std::uint32_t kSessionFinished = 152;
inline constexpr std::uint32_t kSessionFailed = 153;
inline constexpr std::uint32_t kAudio = 352;
}  // namespace tts_event

using TtsHeaders = std::vector<std::pair<std::string, std::string>>;

// Everything a session sends, ready before anything is connected.
struct TtsLivePlan {
  std::string session_id;
  TtsHeaders headers;
  std::string start_connection;
  std::string start_session;
  std::string task_request;
  std::string finish_session;
  std::string finish_connection;
};

struct TtsAudioFrame {
  std::uint32_t event = 0;
  std::optional<std::string> session_id;
  std::string data;  // raw PCM, exactly as received
};
struct TtsFullResponse {
  std::uint32_t event = 0;
  std::optional<std::string> session_id;
  Json payload;
};
struct TtsErrorFrame {
  std::uint32_t code = 0;
  Json payload;
};
using TtsServerFrame = std::variant<TtsAudioFrame, TtsFullResponse, TtsErrorFrame>;

// "X-Api-Key" with the key, then "X-Api-Resource-Id".
TtsHeaders tts_headers(const PreparedTtsRequest& request);

// TTS_ROUTE_LIVE_UNSUPPORTED, TTS_SESSION_ID_REQUIRED, or the first encoder error.
Result<TtsLivePlan> build_tts_frame_set(const PreparedTtsRequest& request,
                                        const std::string& session_id);

// Header 11 14 10 00, the event, the optional session id and the compact JSON payload.
Result<std::string> encode_tts_client_frame(std::uint8_t event,
                                            const std::optional<std::string>& session_id,
                                            const Json& payload);

// A TtsServerFrame, or "TTS_SERVER_FRAME_INVALID|...", "TTS_GZIP_READ_FAILED|..." or
// "TTS_JSON_DECODE_FAILED|...".
Result<TtsServerFrame> decode_tts_server_frame(std::string_view message);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace kestrel
