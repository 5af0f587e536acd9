// Turning a live request into a complete plan before anything is queued, connected or played:
// every refusal is the command's answer, and an accepted request can no longer fail for its
// content.
#pragma once

#include "commands/tts/tts_request.h"
#include "commands/tts/tts_session.h"

namespace kestrel {

// "tts-session-" and a new version 4 UUID, then the frame set.
Result<TtsLivePlan> make_tts_live_ids(const PreparedTtsRequest& prepared);

Result<TtsLiveRequest> plan_downlink_live_tts(FormalDownlinkLiveTtsCommandRequest request,
                                              std::string api_key);
// Judges the customer output device and the routes before the request's content.
Result<TtsLiveRequest> plan_uplink_live_tts(FormalUplinkLiveTtsCommandRequest request,
                                            std::string api_key);

}  // namespace kestrel
