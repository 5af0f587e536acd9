// One speech session: speaks one translated sentence. It connects to the synthesis service, sends
// the plan's frames, hands every PCM chunk to the route's playback stream and reports its progress
// as "tts.playback" statuses. Every way it can end (finished, refused, closed, timed out, a
// broken frame, an empty chunk) sends exactly one final status, so the page never waits on a
// sentence that will not come, and the stream task that holds the route's lock always gets it back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "audio/playback/playback_request.h"
#include "commands/tts/tts_frame.h"
#include "commands/tts/tts_live_streams.h"
#include "commands/tts/tts_prepared_request.h"
#include "lib/event_channel.h"
#include "lib/result.h"
#include "net/secure_websocket.h"

namespace kestrel {

struct TtsLiveRequest {
  PreparedTtsRequest prepared;
  TtsLivePlan plan;
  PlaybackRequest playback;
};

// How long a session waits before it gives up: a silent service must not hold the route's lock.
struct TtsSessionLimits {
  std::chrono::milliseconds connect{10'000};       // TCP, TLS and the upgrade, each
  std::chrono::milliseconds next_message{20'000};  // from one read to the service's next message
};

// The limits new sessions use; tests shorten them.
TtsSessionLimits tts_session_limits();
void set_tts_session_limits(TtsSessionLimits limits);

// Runs on `strand`, which its connection uses too. The error text is for the stream task's console
// line; the page sees only the statuses. A `live` stream that is dropped (its page was lost) cuts
// the session off: its connection closes and its playback is abandoned.
boost::asio::awaitable<Status> tts_live_session(TtsLiveRequest request, EventChannelPtr channel,
                                                TtsSessionLimits limits, WebSocketStrand strand,
                                                std::shared_ptr<TtsLiveStream> live = nullptr);

}  // namespace kestrel
