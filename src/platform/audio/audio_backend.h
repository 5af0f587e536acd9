// The thin audio layer: the few endpoint and stream primitives that the audio engine is written
// against, once, whatever sound system runs below. Every call answers its result or a
// PlatformError. Objects are used on the thread that made them, one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/platform_error.h"

namespace kestrel::platform::audio {

enum class DataFlow { render, capture };

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// The sub-format of an extensible format (`none` for the plain tags).
enum class SubFormat { none, pcm, ieee_float, other };

// An endpoint's shared-mode mix format, in the fields of the classic wave-format header.
struct MixFormat {
  std::uint16_t format_tag = kWaveFormatExtensible;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;
  SubFormat sub_format = SubFormat::none;

  bool operator==(const MixFormat&) const = default;
};

// Shared mode is the only mode; the engine always asks for 200 ms.
struct StreamSettings {
  bool loopback = false;
  std::uint32_t buffer_duration_100ns = 2'000'000;
  MixFormat format;
};

// One captured packet, valid until release_buffer.
struct CapturePacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  bool silent = false;  // the device marks the packet as silence; the data is not to be read
};

class RenderClient {
 public:
  virtual ~RenderClient() = default;
  // A writable region of `frames` frames.
  virtual PlatformResult<std::uint8_t*> get_buffer(std::uint32_t frames) = 0;
  virtual PlatformStatus release_buffer(std::uint32_t frames) = 0;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet; 0 when none is pending.
  virtual PlatformResult<std::uint32_t> next_packet_size() = 0;
  virtual PlatformResult<CapturePacket> get_buffer() = 0;
  virtual PlatformStatus release_buffer(std::uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // No format at all is a success without a value.
  virtual PlatformResult<std::optional<MixFormat>> mix_format() = 0;
  virtual PlatformStatus initialize(const StreamSettings& settings) = 0;
  // Device buffer size in frames.
  virtual PlatformResult<std::uint32_t> buffer_size() = 0;
  // Frames queued in the device buffer and not yet played (render streams).
  virtual PlatformResult<std::uint32_t> padding() = 0;
  virtual PlatformStatus start() = 0;
  virtual PlatformStatus stop() = 0;
  // A success may hand back no object; the engine treats that as a failure of the step.
  virtual PlatformResult<std::unique_ptr<RenderClient>> render_client() = 0;
  virtual PlatformResult<std::unique_ptr<CaptureClient>> capture_client() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual PlatformResult<std::string> id() = 0;
  virtual PlatformResult<std::string> friendly_name() = 0;
  virtual PlatformResult<std::unique_ptr<AudioClient>> activate() = 0;
};

class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual PlatformResult<std::uint32_t> count() = 0;
  virtual PlatformResult<std::unique_ptr<Endpoint>> item(std::uint32_t index) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The active endpoints of one flow, in the sound system's order.
  virtual PlatformResult<std::unique_ptr<EndpointCollection>> enumerate(DataFlow flow) = 0;
  virtual PlatformResult<std::unique_ptr<Endpoint>> default_endpoint(DataFlow flow) = 0;
  virtual PlatformResult<std::unique_ptr<Endpoint>> endpoint(const std::string& id) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Per-thread set-up before any other call on the thread, and its tear-down; a failure with
  // kCodeChangedMode means the thread is already set up in another way and needs no tear-down.
  virtual PlatformStatus enter_thread() = 0;
  virtual void leave_thread() = 0;

  virtual PlatformResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() = 0;

  // The clock of every wait and time stamp of the engine, so that a simulated backend can make
  // them exact and instant.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Unix milliseconds of the wall clock (0 before 1970).
  virtual std::uint64_t unix_millis_now() = 0;
};

using AudioBackendPtr = std::shared_ptr<AudioBackend>;

// The process-wide backend: PulseAudio unless another was installed. Threads keep the backend
// they started with alive for as long as they run.
AudioBackendPtr current_backend();
// Installs `backend` for every later operation; nullptr restores the PulseAudio backend.
void install_backend(AudioBackendPtr backend);

// Wall-clock Unix milliseconds from the system clock (0 before 1970).
std::uint64_t system_unix_millis_now();

}  // namespace kestrel::platform::audio
