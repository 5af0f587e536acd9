/*
 * Runs a capture from device to sink on a thread of its own and governs how that thread ends.
 * Starting validates the config, probes the device on the caller's thread, then spawns a thread
 * that opens the device afresh and loops over its packets. Handle and thread share one atomic stop
 * flag: stop_capture sets it and waits, while dropping a handle sets it and detaches.
 */
#include "audio/capture/capture_thread.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "audio/capture/capture_device.h"
#include "logging/console.h"
#include "platform/audio/thread_name.h"

namespace kestrel {

namespace audio = platform::audio;

namespace {

constexpr auto kIdlePoll = std::chrono::milliseconds(10);

// The arguments are held by value, and the flag by shared ownership, because a detached thread can
// outlive both the handle and the caller.
void capture_thread_body(CaptureKind kind, CaptureConfig config,
                         std::shared_ptr<std::atomic<bool>> stop_flag, CaptureSink sink) {
  platform::set_current_thread_name(std::string(capture_thread_name(kind)));
  Status outcome;
  // An exception leaving a thread's function would terminate the process, so one thrown by the
  // sink becomes an ordinary failure. By now start_capture may have returned, so the console line
  // is where the error shows.
  try {
    outcome = run_capture_loop(kind, config, *stop_flag, sink);
  } catch (const std::exception& e) {
    outcome = fail(std::string("capture sink failed: ") + e.what());
  }
  if (!outcome) {
    write_console_line(ConsoleStream::error, fmt::format("[doubao-asr] {} capture stopped: {}",
                                                         capture_label(kind), outcome.error()));
  }
  // The sink's context (and with it the consuming session) is let go here, on the capture thread.
  sink = nullptr;
}

}  // namespace

CaptureHandle::CaptureHandle(std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread)
    : stop_flag_(std::move(stop_flag)), thread_(std::move(thread)) {}

// Moving empties the other handle's flag and thread, so its destructor neither stops nor detaches
// this capture.
CaptureHandle::CaptureHandle(CaptureHandle&& other) noexcept
    : stop_flag_(std::move(other.stop_flag_)), thread_(std::move(other.thread_)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    // The old capture has to be let go first: assigning to a std::thread that is still joinable
    // terminates the process.
    release();
    stop_flag_ = std::move(other.stop_flag_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { release(); }

void CaptureHandle::release() {
  if (stop_flag_) stop_flag_->store(true);
  // Let go without waiting: the thread sees the flag and ends by itself.
  if (thread_.joinable()) thread_.detach();
  stop_flag_.reset();
}

// Takes the handle by value, so the caller moves it in and gives it up. After the join or detach
// its destructor has no thread left to release, and a handle without a thread passes straight
// through.
void stop_capture(CaptureHandle handle) {
  if (handle.stop_flag_) handle.stop_flag_->exchange(true);
  if (handle.thread_.joinable()) {
    if (handle.thread_.get_id() == std::this_thread::get_id()) {
      // A sink stopping its own capture would wait for itself; the flag alone ends it.
      write_console_line(ConsoleStream::error,
                         "[doubao-asr] stop_capture called on its own capture thread");
      handle.thread_.detach();
    } else {
      handle.thread_.join();
    }
  }
}

// Starting and stopping once lets device errors reach the caller of start_capture directly, not
// just the console. The device is released on return, before the capture thread opens its own.
Status probe_capture_device(CaptureKind kind, const CaptureConfig& config) {
  auto device = OpenCaptureDevice::open(kind, config.device_id, audio::current_backend());
  if (!device) return std::move(device).take_error();
  if (auto started = device->client().start(); !started) {
    return fail(capture_step_error(kind, "START_FAILED", started.error()));
  }
  if (auto stopped = device->client().stop(); !stopped) {
    return fail(capture_step_error(kind, "STOP_FAILED", stopped.error()));
  }
  return {};
}

Status run_capture_loop(CaptureKind kind, const CaptureConfig& config,
                        const std::atomic<bool>& stop_flag, const CaptureSink& sink) {
  auto backend = audio::current_backend();
  // Opened on the thread that runs the loop because opening includes that thread's audio set-up,
  // which the device's destructor undoes on the same thread.
  auto device = OpenCaptureDevice::open(kind, config.device_id, backend);
  if (!device) return std::move(device).take_error();
  audio::AudioClient& client = device->client();

  auto capture = client.capture_client();
  if (!capture) return fail(capture_step_error(kind, "CAPTURE_CLIENT_FAILED", capture.error()));
  if (!*capture)
    return fail(capture_step_error(kind, "CAPTURE_CLIENT_FAILED", audio::no_object_error()));
  audio::CaptureClient& reader = **capture;

  // Created before the stream starts, so that a bad chunk length fails without the device ever
  // running.
  auto chunker = CaptureChunker::create(kind, config.chunk_ms);
  if (!chunker) return std::move(chunker).take_error();

  if (auto started = client.start(); !started) {
    return fail(capture_step_error(kind, "START_FAILED", started.error()));
  }

  const SourceFormat& format = device->source_format();
  // For 32-bit stereo this is 32 / 8 x 2 = 8 bytes.
  const std::size_t frame_bytes = std::size_t{format.bits_per_sample} / 8 * format.channels;
  const std::string_view label = capture_label(kind);
  std::vector<std::uint8_t> packet_bytes;
  CaptureConverter converter(format);

  auto stop_device = [&] {
    if (auto stopped = client.stop(); !stopped) {
      // Stopping is the end either way; the failure is only worth a note.
      write_console_line(ConsoleStream::error,
                         fmt::format("[doubao-asr] {} capture stop ignored: {}", label,
                                     capture_step_error(kind, "STOP_FAILED", stopped.error())));
    }
  };

  while (true) {
    // With no packets waiting, the flag is seen after about one idle poll of 10 ms. Converted
    // bytes that do not fill a chunk are not delivered when the run ends.
    if (stop_flag.load()) {
      stop_device();
      return {};
    }
    auto pending = reader.next_packet_size();
    if (!pending) return fail(capture_step_error(kind, "PACKET_SIZE_FAILED", pending.error()));
    if (*pending == 0) {
      backend->sleep_for(kIdlePoll);
      continue;
    }
    while (*pending != 0) {
      // A busy device never lets the packet queue run dry, so the flag is looked at here too.
      if (stop_flag.load()) break;
      auto packet = reader.get_buffer();
      if (!packet) return fail(capture_step_error(kind, "GET_BUFFER_FAILED", packet.error()));
      const std::size_t bytes = std::size_t{packet->frames} * frame_bytes;
      // Silent packets still pass through as zeros, which keeps the stream's timing: 480 silent
      // frames of 8 bytes become 3840 zero bytes. Zero bytes mean silence in both accepted sample
      // formats.
      if (packet->silent || packet->data == nullptr) {
        packet_bytes.assign(bytes, 0);
      } else {
        packet_bytes.assign(packet->data, packet->data + bytes);
      }
      // The packet was copied above, so the device gets its buffer back before conversion and the
      // sink, however long they take.
      if (auto released = reader.release_buffer(packet->frames); !released) {
        return fail(capture_step_error(kind, "RELEASE_BUFFER_FAILED", released.error()));
      }
      auto converted = converter.convert(packet_bytes);
      if (!converted) return std::move(converted).take_error();
      std::uint64_t now = backend->unix_millis_now();
      // The sink runs on this thread, so no further packet is read until it returns.
      for (const CaptureChunk& chunk : chunker->push(*converted, now)) sink(chunk, label);
      pending = reader.next_packet_size();
      if (!pending) return fail(capture_step_error(kind, "PACKET_SIZE_FAILED", pending.error()));
    }
  }
}

Result<CaptureHandle> start_capture(CaptureKind kind, CaptureConfig config, CaptureSink sink) {
  // Validation comes first, so a bad config is refused without touching a device.
  if (auto valid = validate_capture_config(kind, config); !valid)
    return std::move(valid).take_error();
  if (auto probed = probe_capture_device(kind, config); !probed)
    return std::move(probed).take_error();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread(capture_thread_body, kind, std::move(config), stop_flag, std::move(sink));
    return CaptureHandle(std::move(stop_flag), std::move(thread));
  } catch (const std::system_error& e) {
    // std::thread throws system_error when the system cannot create a thread; it becomes a normal
    // failure carrying the system's message and number.
    return fail(fmt::format("{}THREAD_FAILED|{} (os error {})", capture_code_prefix(kind),
                            e.code().message(), e.code().value()));
  }
}

}  // namespace kestrel
