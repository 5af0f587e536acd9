// The "tts.playback" statuses of one speech session. The tracker turns the session's raw progress
// into statuses, each at most once where it should come once and none after "completed" or
// "failed"; updates carrying another generation token (a stale attempt) change nothing. The event
// record, its checks and its JSON text are the audio engine's, shared with the speech-translation
// sessions' translated speech.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "commands/playback/playback_status_event.h"
#include "commands/tts/tts_prepared_request.h"
#include "lib/event_channel.h"
#include "lib/result.h"

namespace kestrel {

struct TtsPlaybackTracker {
  PlaybackIdentity identity;  // the three timings live here
  std::uint64_t chunks_received = 0;
  std::uint64_t chunks_appended = 0;
  bool finished = false;
  bool playing = false;
  EmittedStatusKeys emitted;
};

namespace tts_update {
struct PcmReceived {
  std::string token;
  std::uint64_t ms = 0;
  std::size_t bytes = 0;
};
struct PcmAppended {
  std::string token;
  std::uint64_t ms = 0;
  std::size_t bytes = 0;
};
struct Playing {
  std::string token;
  std::uint64_t ms = 0;
};
struct Completed {
  std::string token;
};
struct Status {
  std::string token;
  std::string status;
};
struct Failed {
  std::string token;
  std::optional<std::string> code;
  std::optional<std::string> reason;
};
}  // namespace tts_update

using TtsPlaybackUpdate =
    std::variant<tts_update::PcmReceived, tts_update::PcmAppended, tts_update::Playing,
                 tts_update::Completed, tts_update::Status, tts_update::Failed>;

// PLAYBACK_ROUTE_REQUIRED / _UTTERANCE_KEY_REQUIRED / _GENERATION_TOKEN_REQUIRED for blank ones.
Result<TtsPlaybackTracker> new_tts_playback_tracker(const PreparedTtsRequest& request);

// A status event, nothing, or an error ("TTS_PCM_CHUNK_EMPTY" for a zero-byte chunk).
Result<std::optional<PlaybackStatusEvent>> apply_tts_playback_update(
    TtsPlaybackTracker& tracker, const TtsPlaybackUpdate& update);

Result<PlaybackStatusEvent> build_tts_status_event(TtsPlaybackTracker& tracker,
                                                   const std::string& status,
                                                   const std::optional<std::string>& code,
                                                   const std::optional<std::string>& reason);

// Applies the update; an event that comes out is printed to standard error and sent on the
// channel (a channel the page has dropped loses it silently).
Result<std::optional<PlaybackStatusEvent>> emit_tts_playback_status(TtsPlaybackTracker& tracker,
                                                                    const TtsPlaybackUpdate& update,
                                                                    EventChannel& channel);

// Emits "failed" with the code and reason and logs "failed" with `elapsedMs` and `error`.
Result<std::optional<PlaybackStatusEvent>> report_tts_failure(TtsPlaybackTracker& tracker,
                                                              std::uint64_t elapsed_ms,
                                                              const std::string& code,
                                                              const std::string& reason,
                                                              EventChannel& channel);

// The standard error line of one status ("Some(n)" / "None" for the values).
std::string tts_playback_status_line(const PlaybackStatusEvent& event);

}  // namespace kestrel
