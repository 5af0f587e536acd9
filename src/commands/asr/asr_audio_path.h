// A recognition session's audio: which capture feeds it (planned and probed before anything
// connects), the chunk check shared with the page's own audio, and the sink that the capture
// thread calls with every chunk. The sink only frames and queues: it never waits for the network
// and never touches the session registry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "audio/capture/capture_thread.h"
#include "commands/asr/asr_start_config.h"
#include "commands/ast/ast2_outbound_queue.h"
#include "lib/event_channel.h"
#include "lib/result.h"

namespace kestrel {

using AsrOutboundQueuePtr = std::shared_ptr<Ast2OutboundQueue>;

struct AsrCapturePlan {
  CaptureKind kind;  // microphone for the uplink, loopback for the downlink
  CaptureConfig config;
};

struct AsrAudioReceipt {
  std::string route;
  std::uint64_t bytes = 0;
  std::int64_t received_at = 0;
};

// {"route","bytes","received_at"} in that order.
OrderedJson write_asr_audio_receipt(const AsrAudioReceipt& receipt);

Result<CaptureConfig> asr_microphone_capture_config(const ValidatedAsrConfig& config);
Result<CaptureConfig> asr_loopback_capture_config(const ValidatedAsrConfig& config);

// Looks the device up, holds it to the route's source rule, prints the device line and probes it.
// Blocks while the device is opened: run it off the runtime's workers.
Result<AsrCapturePlan> plan_asr_capture(const ValidatedAsrConfig& config);

// Starts the plan's capture thread; every chunk goes through asr_audio_sink with the queue and
// the channel.
Result<CaptureHandle> start_asr_capture(const AsrCapturePlan& plan, AsrOutboundQueuePtr queue,
                                        EventChannelPtr channel);

// Route, then emptiness, then a duration of 100 to 200 whole milliseconds; the samples are not
// looked at, so an odd byte count passes when its duration does.
Result<AsrAudioReceipt> validate_asr_audio_chunk(std::string_view route,
                                                 std::span<const std::uint8_t> pcm,
                                                 std::int64_t received_at);

void asr_audio_sink(Ast2OutboundQueue& queue, EventChannel& channel, std::string_view route,
                    std::span<const std::uint8_t> pcm, std::int64_t captured_at_ms,
                    std::string_view capture_label);

}  // namespace kestrel
