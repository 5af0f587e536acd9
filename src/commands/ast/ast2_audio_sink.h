// The capture thread's hand-off: each captured chunk becomes one audio request for the current
// transport's writer. Runs on the capture thread and never waits for the network.
#pragma once

#include <cstdint>
#include <span>

#include "commands/ast/ast2_session.h"

namespace kestrel {

// Chunks from 100 to 200 ms (3,200 to 6,431 bytes) are accepted.
bool ast2_chunk_duration_ok(std::size_t bytes);

void ast2_audio_sink(Ast2Session& session, std::span<const std::uint8_t> pcm,
                     std::uint64_t captured_at_ms);

}  // namespace kestrel
