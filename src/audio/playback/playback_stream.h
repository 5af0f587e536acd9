// Playback streams: a consumer owns a PlaybackHandle, appends 24 kHz mono chunks to it and
// finishes it (or abandons it after a failure). The first append opens the stream with one render
// worker thread. Every call blocks its caller: an append until the chunk is in the device buffer,
// a finish until the device has played what is queued and the worker has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/playback/playback_request.h"
#include "lib/result.h"

namespace kestrel {

struct PlaybackCounters {
  std::uint64_t chunk_count = 0;
  std::uint64_t bytes_since_abandon = 0;
  std::uint64_t finish_count = 0;
  std::uint64_t abandon_count = 0;
  std::uint64_t write_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t init_count = 0;
  bool stream_open = false;

  bool operator==(const PlaybackCounters&) const = default;
};

// An open stream. Releasing one that was not finished finishes it first.
class PlaybackSink {
 public:
  virtual ~PlaybackSink() = default;
  virtual std::string debug_description() const = 0;
  virtual Status append(std::span<const std::uint8_t> pcm) = 0;
  virtual Status finish() = 0;
};

// Owned by one consumer thread at a time. Dropping a handle that holds a stream finishes it and
// waits for its worker.
class PlaybackHandle {
 public:
  PlaybackHandle() = default;
  PlaybackHandle(PlaybackHandle&&) noexcept = default;
  PlaybackHandle& operator=(PlaybackHandle&&) noexcept = default;

  bool has_stream() const { return stream != nullptr; }
  // The counters as they stand, with stream_open telling whether a stream is held.
  PlaybackCounters counters() const;

  std::unique_ptr<PlaybackSink> stream;
  std::uint64_t chunk_count = 0;
  std::uint64_t bytes_since_abandon = 0;
  std::uint64_t finish_count = 0;
  std::uint64_t abandon_count = 0;
  std::uint64_t write_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t init_count = 0;
};

Result<PlaybackCounters> append_playback_pcm(PlaybackHandle& handle, const PlaybackRequest& request,
                                             std::span<const std::uint8_t> pcm);
Result<PlaybackCounters> finish_playback(PlaybackHandle& handle);
PlaybackCounters abandon_playback(PlaybackHandle& handle);

// Starts one render worker for `request` and waits until it has opened and started the device.
Result<std::unique_ptr<PlaybackSink>> start_playback_worker(const PlaybackRequest& request);

}  // namespace kestrel
