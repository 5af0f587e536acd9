// The capture thread's hand-off: each captured chunk becomes one audio request for the current
// transport's writer. Runs on the capture thread and never waits for the network. Between two
// transports (a renewal, a reconnect) the chunks wait in the session's carry-over, and the next
// transport sends them first, at once, so that the service hears the speaker without a gap and
// the delay from capture to the service does not grow with every change.
#pragma once

#include <cstdint>
#include <span>

#include "commands/ast/ast2_session.h"

namespace kestrel {

// Chunks from 100 to 200 ms (3,200 to 6,431 bytes) are accepted.
bool ast2_chunk_duration_ok(std::size_t bytes);

void ast2_audio_sink(Ast2Session& session, std::span<const std::uint8_t> pcm,
                     std::uint64_t captured_at_ms);

// On the session's strand, once `next` is ready: the audio the ended transport left unsent and
// the audio kept since go onto `next`'s queue, in capture order, and `next` becomes the transport
// that the capture thread feeds.
void ast2_switch_audio_to(Ast2Session& session, Ast2TransportSlots next);

}  // namespace kestrel
