// Building, encoding and decoding the speech-translation service's messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/ast/ast2.pb.h"
#include "commands/ast/ast2_start_config.h"
#include "lib/result.h"

namespace kestrel {

// Event codes of both directions.
namespace ast2_event {
inline constexpr int kStartSession = 100;
inline constexpr int kFinishSession = 102;
inline constexpr int kAudioTask = 200;
inline constexpr int kSessionStarted = 150;
inline constexpr int kSessionFinished = 152;
inline constexpr int kSessionFailed = 153;
inline constexpr int kTtsSentenceStart = 350;
inline constexpr int kTtsSentenceEnd = 351;
inline constexpr int kTtsAudio = 352;
inline constexpr int kSourceSubtitleStart = 650;
inline constexpr int kSourceSubtitleResponse = 651;
inline constexpr int kSourceSubtitleEnd = 652;
inline constexpr int kTranslationSubtitleStart = 653;
inline constexpr int kTranslationSubtitleResponse = 654;
inline constexpr int kTranslationSubtitleEnd = 655;
}  // namespace ast2_event

// The texts that identify this client to the service.
struct Ast2ClientIdentity {
  static constexpr std::string_view kUserId = "kestrel2";
  static constexpr std::string_view kDeviceId = "kestrel2-desktop";
  static constexpr std::string_view kPlatform = "windows";
  static constexpr std::string_view kAppName = "kestrel2-shell";
  static constexpr std::string_view kAppVersion = "1.0.0";
};

// Every request repeats the whole description of the session; the kinds differ only in the event
// code and in the source audio's data, which only an audio request carries. The languages, mode
// and speaker go out as the configuration checks judged them (trimmed).
ast2::Ast2Request build_ast2_request(const DoubaoAst2StartConfig& config,
                                     std::string_view resource_id, std::string_view connect_id,
                                     std::string_view provider_session_id, int event_code,
                                     std::optional<std::span<const std::uint8_t>> pcm,
                                     std::int32_t sequence);

// The encoded bytes, or "AST2_PROTO_ENCODE_FAILED|{}".
Result<std::string> encode_ast2_request(const ast2::Ast2Request& request);

// One received binary message. The error is the decoder's description (naming the message and
// the field where decoding failed); callers prefix it with "AST2_PROTO_DECODE_FAILED|".
Result<ast2::TranslateResponse> decode_translate_response(std::string_view bytes);

// The structural check that runs before the library parses: stricter than the library, which
// would keep a known field of the wrong wire type as an unknown one.
Status check_translate_response_wire(std::string_view bytes);

}  // namespace kestrel
