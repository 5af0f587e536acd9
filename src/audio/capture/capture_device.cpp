/*
 * Takes a capture kind's endpoint as far as an initialised stream that is not yet started, naming
 * the failed step in the error if it cannot. Opening fills in a local OpenCaptureDevice step by
 * step, so an early return runs its destructor and undoes just what was reached. Starting and
 * stopping the stream is left to the callers.
 */
#include "audio/capture/capture_device.h"

#include <fmt/format.h>

#include "audio/devices/device_id.h"
#include "lib/utf8.h"

namespace kestrel {

namespace audio = platform::audio;

namespace {}  // namespace

std::string capture_step_error(CaptureKind kind, std::string_view step,
                               const audio::PlatformError& error) {
  return fmt::format("{}{}|{}", capture_code_prefix(kind), step, audio::windows_error_text(error));
}

OpenCaptureDevice::OpenCaptureDevice(audio::AudioBackendPtr backend)
    : backend_(std::move(backend)) {}

OpenCaptureDevice::~OpenCaptureDevice() {
  // The client is released before the thread's audio set-up is undone. A defaulted move copies
  // entered_ as it is, so only the test on backend_ can keep a moved-from device from leaving the
  // thread again.
  client_.reset();
  if (entered_ && backend_) backend_->leave_thread();
}

Result<OpenCaptureDevice> OpenCaptureDevice::open(CaptureKind kind, const std::string& device_id,
                                                  audio::AudioBackendPtr backend) {
  OpenCaptureDevice device(std::move(backend));
  audio::AudioBackend& layer = *device.backend_;

  if (auto entered = layer.enter_thread(); !entered) {
    return fail(capture_step_error(kind, "COM_INIT_FAILED", entered.error()));
  }
  // Set only after success, so that a failed entry is not matched by a leave.
  device.entered_ = true;

  auto enumerator = layer.create_enumerator();
  if (!enumerator) return fail(capture_step_error(kind, "ENUMERATOR_FAILED", enumerator.error()));
  // A call may succeed and still hand back no object; that is reported as a failure of the same
  // step, here and for the endpoint and client.
  if (!*enumerator)
    return fail(capture_step_error(kind, "ENUMERATOR_FAILED", audio::no_object_error()));

  std::string id(utf8::trim(device_id));
  const bool use_default = is_default_device_id(id);
  // Loopback records what an output device plays, so its default is looked up among render
  // endpoints. An explicit id does not use the flow.
  const auto flow =
      kind == CaptureKind::microphone ? audio::DataFlow::capture : audio::DataFlow::render;
  auto endpoint = use_default ? (*enumerator)->default_endpoint(flow) : (*enumerator)->endpoint(id);
  const char* lookup_step = use_default ? "DEFAULT_DEVICE_FAILED" : "DEVICE_NOT_FOUND";
  if (!endpoint) return fail(capture_step_error(kind, lookup_step, endpoint.error()));
  if (!*endpoint) return fail(capture_step_error(kind, lookup_step, audio::no_object_error()));

  auto client = (*endpoint)->activate();
  if (!client) return fail(capture_step_error(kind, "ACTIVATE_FAILED", client.error()));
  if (!*client) return fail(capture_step_error(kind, "ACTIVATE_FAILED", audio::no_object_error()));
  device.client_ = std::move(*client);

  auto mix_format = device.client_->mix_format();
  if (!mix_format) return fail(capture_step_error(kind, "MIX_FORMAT_FAILED", mix_format.error()));
  auto source = check_capture_mix_format(kind, *mix_format);
  if (!source) return std::move(source).take_error();
  device.source_format_ = *source;

  audio::StreamSettings settings;
  settings.loopback = kind == CaptureKind::loopback;
  // The stream runs in the device's own mix format, and conversion happens later. The double
  // dereference relies on the check above having refused an empty format.
  settings.format = **mix_format;
  if (auto initialized = device.client_->initialize(settings); !initialized) {
    return fail(capture_step_error(kind, "INITIALIZE_FAILED", initialized.error()));
  }
  return device;
}

}  // namespace kestrel
