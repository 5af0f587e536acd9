// The audio a session needs, worked out from a checked configuration before anything starts: the
// playback stream its translated speech plays on, and which capture feeds it.
#pragma once

#include <string_view>

#include "audio/capture/capture_config.h"
#include "audio/playback/playback_request.h"
#include "commands/ast/ast2_start_config.h"
#include "lib/result.h"

namespace kestrel {

enum class Ast2CaptureKind {
  downlink_loopback,  // the customer's audio played on an output endpoint, captured by loopback
  downlink_input,     // the customer's audio on an input endpoint (the output side of a cable)
  uplink_input,       // the operator's microphone
};

struct Ast2CapturePlan {
  Ast2CaptureKind kind;
  CaptureConfig config;
};

// "loopback" or "input", as the session's log lines name the capture.
std::string_view ast2_input_kind_word(Ast2CaptureKind kind);

// The route's playback request on the playback device as received, at the asked rate, in the
// format the speech is expected in, checked by the audio engine.
Result<PlaybackRequest> resolve_ast2_playback_request(const DoubaoAst2StartConfig& config);

// Looks the chosen endpoint up, holds it to the route's source rule and probes it. Blocks while
// the device is opened: run it off the runtime's workers.
Result<Ast2CapturePlan> resolve_ast2_capture_plan(const DoubaoAst2StartConfig& config);

}  // namespace kestrel
