/*
 * Turns a start configuration into the devices a session will use: a playback request, and a
 * capture plan that names the kind of capture and its settings. The plan is made by choosing a
 * device id, looking it up, applying the source rule for its direction and probing the capture, in
 * that order. The first failure is returned as it is, so a plan exists only after its probe
 * succeeded.
 */
#include "commands/ast/ast2_capture_plan.h"

#include "audio/devices/endpoint_catalogue.h"
#include "audio/devices/source_rules.h"
#include "audio/loopback/loopback_capture.h"
#include "audio/microphone/microphone_capture.h"
#include "commands/ast/ast2_config_checks.h"

namespace kestrel {

// Tells the way of capturing, not the route: downlink_input gives "input" just as uplink_input
// does.
std::string_view ast2_input_kind_word(Ast2CaptureKind kind) {
  return kind == Ast2CaptureKind::downlink_loopback ? "loopback" : "input";
}

Result<PlaybackRequest> resolve_ast2_playback_request(const DoubaoAst2StartConfig& config) {
  // Passed on as received: a device id is an opaque name, and trimming it could name another.
  std::string device = config.playbackDeviceId;
  // Any route other than "uplink" takes the downlink form; unlike the capture plan, this function
  // does not test the route's name itself.
  PlaybackRequest request = config.route == "uplink" ? uplink_playback_request(std::move(device))
                                                     : downlink_playback_request(std::move(device));
  // Rate and format are set before the validation, so that it judges the request as it will be
  // used.
  request.sample_rate = ast2_target_audio_rate(config);
  request.format = ast2_expected_payload_format(config);
  if (auto valid = validate_playback_request(request); !valid) return std::move(valid).take_error();
  return request;
}

Result<Ast2CapturePlan> resolve_ast2_capture_plan(const DoubaoAst2StartConfig& config) {
  if (config.route == "uplink") {
    auto input = trimmed_nonblank(config.inputDeviceId);
    if (!input) return fail("AST2_UPLINK_SOURCE_MISSING|inputDeviceId is required");
    CaptureConfig capture = default_microphone_capture_config(*input);
    auto device = find_audio_device(capture.device_id);
    if (!device) return std::move(device).take_error();
    if (auto rule = validate_uplink_source_device(*device); !rule) {
      return std::move(rule).take_error();
    }
    if (auto probed = preflight_microphone_capture(capture); !probed) {
      return std::move(probed).take_error();
    }
    return Ast2CapturePlan{Ast2CaptureKind::uplink_input, std::move(capture)};
  }
  if (config.route != "downlink")
    return fail("AST2_ROUTE_INVALID|route must be downlink or uplink");

  auto input = trimmed_nonblank(config.inputDeviceId);
  auto loopback = trimmed_nonblank(config.loopbackDeviceId);
  // inputDeviceId wins when both are given, and a blank one counts as not given.
  auto chosen = input ? input : loopback;
  if (!chosen) {
    return fail("AST2_DOWNLINK_SOURCE_MISSING|inputDeviceId or loopbackDeviceId is required");
  }
  auto device = find_audio_device(*chosen);
  if (!device) return std::move(device).take_error();

  // The device's own direction decides the kind of capture, not the field that named it: an input
  // device given as loopbackDeviceId is also captured as a microphone.
  if (device->direction == "input") {
    // The microphone capture's own check wants the uplink route on its configuration; the chunks
    // still feed this downlink session.
    CaptureConfig capture = default_microphone_capture_config(*chosen);
    if (auto rule = resolve_uplink_source_device(capture.device_id); !rule) {
      return std::move(rule).take_error();
    }
    if (auto probed = preflight_microphone_capture(capture); !probed) {
      return std::move(probed).take_error();
    }
    return Ast2CapturePlan{Ast2CaptureKind::downlink_input, std::move(capture)};
  }

  // With both ids given and inputDeviceId naming a device that is not an input, loopbackDeviceId
  // is the one captured. It may differ from the device found above, so it is looked up anew before
  // its rule is applied.
  const std::string loopback_id = loopback ? *loopback : *chosen;
  CaptureConfig capture = default_loopback_capture_config(loopback_id);
  auto output = find_audio_device(capture.device_id);
  if (!output) return std::move(output).take_error();
  if (auto rule = validate_downlink_source_device(*output); !rule) {
    return std::move(rule).take_error();
  }
  if (auto probed = probe_loopback_capture(capture); !probed) return std::move(probed).take_error();
  return Ast2CapturePlan{Ast2CaptureKind::downlink_loopback, std::move(capture)};
}

}  // namespace kestrel
