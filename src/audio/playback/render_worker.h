// The thread behind one playback stream: opens the output endpoint, reports ready, then plays
// each appended chunk and finishes on command. It owns every device object of its stream.
#pragma once

#include <future>
#include <memory>

#include "audio/playback/playback_channel.h"
#include "audio/playback/playback_request.h"
#include "audio/playback/render_format.h"
#include "lib/result.h"
#include "platform/audio/audio_backend.h"

namespace kestrel {

// How long the worker waits between looks at a full device buffer, how long it keeps the device
// running after the last frame, and how long a device may take no audio before the write fails.
inline constexpr std::chrono::milliseconds kRenderPollInterval{5};
inline constexpr std::chrono::milliseconds kRenderTailDelay{80};
inline constexpr std::chrono::milliseconds kRenderStallLimit{2000};

// The thread body: runs the worker and writes its stop line when it ends with an error.
void playback_worker_thread(PlaybackRequest request,
                            std::unique_ptr<PlaybackCommandQueue::Receiver> commands,
                            std::promise<Status> ready, platform::audio::AudioBackendPtr backend);

Status run_render_worker(const PlaybackRequest& request, PlaybackCommandQueue::Receiver& commands,
                         std::promise<Status> ready, platform::audio::AudioBackend& backend);

std::string playback_initialize_error(const PlaybackRequest& request, const std::string& label,
                                      const RenderFormat& format,
                                      const platform::audio::PlatformError& error);

}  // namespace kestrel
