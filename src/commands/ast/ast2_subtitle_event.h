// One merged subtitle, written to the log and sent to the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/ast/ast2.pb.h"
#include "commands/ast/ast2_event_gate.h"

namespace kestrel {

// "start", "response" or "end" by the response's event code (anything else counts as "response").
std::string_view ast2_subtitle_phase_name(int event_code);

// Sends "ast2.subtitle.source" or "ast2.subtitle.translation" (the `type`) with the merged text;
// an empty text sends and writes nothing.
void emit_ast2_subtitle(Ast2EventGate& events, std::string_view type, std::string_view route,
                        std::string_view session_id, const ast2::TranslateResponse& response,
                        const std::string& text, std::uint64_t segment_index);

}  // namespace kestrel
