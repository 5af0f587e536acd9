// The receive half of one ready transport: every service message decoded and acted on. Subtitles
// become subtitle events; translated speech plays on the route's output device, one playback
// stream per spoken sentence, with its speech events and "tts.playback" statuses. The output
// device failing fails that sentence's playback, never the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/ast/ast2.pb.h"
#include "commands/ast/ast2_session.h"
#include "commands/ast/ast2_subtitle_merge.h"
#include "net/secure_websocket.h"

namespace kestrel {

// What the session counts across its transports, so that utterance keys of sentences and
// subtitle segments never repeat within one session.
struct Ast2SessionCounters {
  std::uint64_t sentence_index = 0;  // 0 until the first sentence start
  SubtitleAccumulator source_subtitle;
  SubtitleAccumulator translation_subtitle;
};

struct Ast2ReceiveOutcome {
  enum class Kind { stopped, remote_failed, remote_finished, transport_error };
  Kind kind;
  std::string text;  // the detail of remote_failed, the error of transport_error
};

boost::asio::awaitable<Ast2ReceiveOutcome> ast2_session_receive_loop(
    Ast2SessionPtr session, std::shared_ptr<SecureWebSocket> transport,
    Ast2SessionCounters& counters);

// The service's own words for a failure: "{message}|status_code={}", "status_code={}", the
// response text, or "unknown".
std::string ast2_response_error_detail(const ast2::TranslateResponse& response);

// One "tts.playback" status of a spoken sentence.
void emit_ast2_tts_status(Ast2EventGate& events, const std::string& route,
                          const std::string& utterance_key, const std::string& generation_token,
                          const std::string& status, std::optional<std::uint64_t> first_chunk_ms,
                          std::optional<std::uint64_t> first_append_ms,
                          std::optional<std::uint64_t> audible_total_ms,
                          std::optional<std::string> error_code = std::nullopt,
                          std::optional<std::string> error_reason = std::nullopt);

}  // namespace kestrel
