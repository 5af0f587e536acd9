/*
 * Decides what a session may record and turns each recorded chunk into an outbound frame.
 * `plan_asr_capture` settles the capture config and the device; its plan goes to
 * `start_asr_capture`, which gives the capture a sink holding the session's queue and event
 * channel. For each chunk the sink runs the same check as the page's own audio, frames it, queues
 * it and then reports it to the page. A failed plan has started no capture.
 */
#include "commands/asr/asr_audio_path.h"

#include <fmt/format.h>

#include "logging/console.h"
#include "audio/devices/endpoint_catalogue.h"
#include "audio/devices/source_rules.h"
#include "audio/loopback/loopback_capture.h"
#include "audio/microphone/microphone_capture.h"
#include "commands/asr/asr_frame.h"
#include "commands/ast/ast2_speech_diagnostics.h"

namespace kestrel {

OrderedJson write_asr_audio_receipt(const AsrAudioReceipt& receipt) {
  return OrderedJson{
      {"route", receipt.route}, {"bytes", receipt.bytes}, {"received_at", receipt.received_at}};
}

// Checks the session config going in and the capture config coming out, so a returned config has
// passed both; a missing device id fails between the two.
Result<CaptureConfig> asr_microphone_capture_config(const ValidatedAsrConfig& config) {
  if (auto valid = validate_asr_config(config); !valid) return std::move(valid).take_error();
  if (!config.inputDeviceId) return fail("ASR_ROUTE_INVALID|uplink requires inputDeviceId");
  CaptureConfig capture = default_microphone_capture_config(*config.inputDeviceId);
  if (auto valid = validate_microphone_capture_config(capture); !valid) {
    return std::move(valid).take_error();
  }
  return capture;
}

Result<CaptureConfig> asr_loopback_capture_config(const ValidatedAsrConfig& config) {
  if (auto valid = validate_asr_config(config); !valid) return std::move(valid).take_error();
  if (!config.loopbackDeviceId) return fail("ASR_ROUTE_INVALID|downlink requires loopbackDeviceId");
  CaptureConfig capture = default_loopback_capture_config(*config.loopbackDeviceId);
  if (auto valid = validate_loopback_capture_config(capture); !valid) {
    return std::move(valid).take_error();
  }
  return capture;
}

// Leaves the probe, which opens the device, until the configs, the lookup and the source rule have
// passed. The route is compared exactly: `Uplink` or a padded name ends in ASR_ROUTE_INVALID.
Result<AsrCapturePlan> plan_asr_capture(const ValidatedAsrConfig& config) {
  if (config.route == "uplink") {
    auto capture = asr_microphone_capture_config(config);
    if (!capture) return std::move(capture).take_error();
    auto device = find_audio_device(capture->device_id);
    if (!device) return std::move(device).take_error();
    auto rule = validate_uplink_source_device(*device);
    if (!rule) return std::move(rule).take_error();
    const AudioDeviceInfo& d = rule->device;
    // Printed after the rule accepts and before the probe: a device that fails to open still
    // leaves its line, one the rule refuses leaves none.
    write_console_line(ConsoleStream::output, fmt::format(
        "[doubao-asr] uplink_source_device route=uplink id={} label={} category={} direction={} "
        "availability={} accepted_by_rule={}",
        d.id, d.label, d.category, d.direction, d.availability, rule->accepted_by_rule));
    if (auto probed = preflight_microphone_capture(*capture); !probed) {
      return std::move(probed).take_error();
    }
    // The plan carries the very config that was probed, so the capture starts with the settings
    // that were tested.
    return AsrCapturePlan{CaptureKind::microphone, std::move(*capture)};
  }
  if (config.route == "downlink") {
    auto capture = asr_loopback_capture_config(config);
    if (!capture) return std::move(capture).take_error();
    auto device = find_audio_device(capture->device_id);
    if (!device) return std::move(device).take_error();
    auto rule = validate_downlink_source_device(*device);
    if (!rule) return std::move(rule).take_error();
    const AudioDeviceInfo& d = rule->device;
    write_console_line(ConsoleStream::output, 
        fmt::format("[doubao-asr] downlink_source_device route=downlink id={} label={} category={} "
                    "direction={} availability={} customer_output={} virtual_customer_candidate={} "
                    "accepted_by_rule={} monitor={} generic_output={} physical_playback_risk={} "
                    "shared_output_risk={}",
                    d.id, d.label, d.category, d.direction, d.availability, rule->customer_output,
                    rule->virtual_customer_candidate, rule->accepted_by_rule, rule->monitor,
                    rule->generic_output, rule->physical_playback_risk, rule->shared_output_risk));
    if (auto probed = probe_loopback_capture(*capture); !probed) {
      return std::move(probed).take_error();
    }
    return AsrCapturePlan{CaptureKind::loopback, std::move(*capture)};
  }
  return fail("ASR_ROUTE_INVALID|route must be downlink or uplink");
}

Result<CaptureHandle> start_asr_capture(const AsrCapturePlan& plan, AsrOutboundQueuePtr queue,
                                        EventChannelPtr channel) {
  // The sink owns a share of the queue and of the channel, so both stay alive for the capture's
  // last call even when the session has already let go of them.
  CaptureSink sink = [queue = std::move(queue), channel = std::move(channel)](
                         const CaptureChunk& chunk, std::string_view label) {
    asr_audio_sink(*queue, *channel, chunk.route, chunk.pcm,
                   static_cast<std::int64_t>(chunk.captured_at_ms), label);
  };
  if (plan.kind == CaptureKind::microphone) {
    return start_microphone_capture(plan.config, std::move(sink));
  }
  return start_loopback_capture(plan.config, std::move(sink));
}

Result<AsrAudioReceipt> validate_asr_audio_chunk(std::string_view route,
                                                 std::span<const std::uint8_t> pcm,
                                                 std::int64_t received_at) {
  if (route != "downlink" && route != "uplink") {
    return fail("ASR_ROUTE_INVALID|audio chunk must carry route=downlink or uplink");
  }
  if (pcm.empty()) return fail("ASR_AUDIO_INVALID|pcm must not be empty");
  // 32000 bytes make 1000 ms, and the division drops the remainder: 3200 bytes give 100 and pass,
  // 3199 give 99 and fail; 6431 still give 200, 6432 give 201 and fail.
  const std::uint64_t ms = static_cast<std::uint64_t>(pcm.size()) * 1000 / 32000;
  if (ms < 100 || ms > 200) {
    return fail("ASR_AUDIO_INVALID|downlink chunk duration must be 100-200ms");
  }
  return AsrAudioReceipt{std::string(route), pcm.size(), received_at};
}

// Called from the capture thread, with no way to return an error: a chunk that fails the check or
// the framing is dropped here without a line or an event.
void asr_audio_sink(Ast2OutboundQueue& queue, EventChannel& channel, std::string_view route,
                    std::span<const std::uint8_t> pcm, std::int64_t captured_at_ms,
                    std::string_view capture_label) {
  auto receipt = validate_asr_audio_chunk(route, pcm, captured_at_ms);
  if (!receipt) return;
  auto frame = build_asr_audio_frame(pcm);
  if (!frame) return;
  // Returning here keeps the page's `asr.audio_sent` event for chunks that were really queued.
  if (!queue.push(std::move(*frame))) {
    write_console_line(ConsoleStream::error, 
        fmt::format("[doubao-asr] {} send failed: {}", capture_label, "channel closed"));
    return;
  }
  // Means queued, not yet on the wire; `bytes` is the PCM size before compression. The result of
  // the event below is ignored, so the chunk stays queued even if the page cannot be told.
  write_console_line(ConsoleStream::output, 
      fmt::format("[doubao-asr] asr_audio_sent route={} bytes={} receivedAt={}", route, pcm.size(),
                  captured_at_ms));
  // The page's input meters draw from this level, as for a speech-translation chunk.
  (void)channel.send(Json{{"type", "asr.audio_sent"},
                          {"route", route},
                          {"bytes", pcm.size()},
                          {"peak", peak_sample_level(pcm)},
                          {"receivedAt", captured_at_ms},
                          {"captureLabel", capture_label}});
}

}  // namespace kestrel
