#include "platform/audio/pulse/pulse_audio_client.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::platform::audio {

namespace {

// Capture packets of about 50 ms. Chunks are 100 to 200 ms long, so a chunk whose length is a
// multiple of the packet is complete as early as with 10 ms packets (any other is at most 49 ms
// later), while the sound server and the capture's main loop wake a fifth as often.
constexpr std::uint32_t kCapturePacketMs = 50;

void on_stream_state(pa_stream*, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

void on_stream_success(pa_stream*, int, void* userdata) {
  static_cast<PulseConnection*>(userdata)->signal();
}

// What a stream's failure means: a stream killed because its device went away, or the context's
// own error.
PlatformError stream_error(PulseConnection& connection) { return connection.last_error(); }

class PulseStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> connection, pa_stream* stream,
              std::uint32_t frame_bytes)
      : connection_(std::move(connection)), stream_(stream), frame_bytes_(frame_bytes) {}
  ~PulseStream() {
    PulseConnection::Lock lock(*connection_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  PulseConnection& connection() { return *connection_; }
  pa_stream* get() { return stream_; }
  std::uint32_t frame_bytes() const { return frame_bytes_; }

  // Locked by the caller.
  PlatformStatus check_ready() {
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
    return stream_error(*connection_);
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  pa_stream* stream_;
  std::uint32_t frame_bytes_;
};

class PulseRenderClient : public RenderClient {
 public:
  explicit PulseRenderClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

  PlatformResult<std::uint8_t*> get_buffer(std::uint32_t frames) override {
    scratch_.assign(std::size_t{frames} * stream_->frame_bytes(), 0);
    return scratch_.data();
  }

  PlatformStatus release_buffer(std::uint32_t frames) override {
    PulseConnection::Lock lock(stream_->connection());
    if (auto ready = stream_->check_ready(); !ready) return ready;
    std::size_t bytes = std::min(scratch_.size(), std::size_t{frames} * stream_->frame_bytes());
    if (bytes == 0) return {};
    if (pa_stream_write(stream_->get(), scratch_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return stream_->connection().last_error();
    }
    return {};
  }

 private:
  std::shared_ptr<PulseStream> stream_;
  std::vector<std::uint8_t> scratch_;
};

class PulseCaptureClient : public CaptureClient {
 public:
  explicit PulseCaptureClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

  PlatformResult<std::uint32_t> next_packet_size() override {
    PulseConnection::Lock lock(stream_->connection());
    if (auto ready = stream_->check_ready(); !ready) return ready.error();
    if (!peeked_) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_->get(), &data, &bytes) < 0) {
        return stream_->connection().last_error();
      }
      if (bytes == 0) return std::uint32_t{0};
      peeked_ = true;
      hole_ = data == nullptr;
      frames_ = static_cast<std::uint32_t>(bytes / stream_->frame_bytes());
      if (!hole_) {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        packet_.assign(begin, begin + std::size_t{frames_} * stream_->frame_bytes());
      }
      if (frames_ == 0) {
        // A fragment smaller than one frame carries nothing usable.
        pa_stream_drop(stream_->get());
        peeked_ = false;
      }
    }
    return peeked_ ? frames_ : std::uint32_t{0};
  }

  PlatformResult<CapturePacket> get_buffer() override {
    if (!peeked_) {
      auto size = next_packet_size();
      if (!size) return size.error();
    }
    CapturePacket packet;
    packet.frames = peeked_ ? frames_ : 0;
    packet.silent = hole_;
    packet.data = hole_ ? nullptr : packet_.data();
    return packet;
  }

  PlatformStatus release_buffer(std::uint32_t) override {
    PulseConnection::Lock lock(stream_->connection());
    if (!peeked_) return {};
    peeked_ = false;
    if (auto ready = stream_->check_ready(); !ready) return ready;
    if (pa_stream_drop(stream_->get()) < 0) return stream_->connection().last_error();
    return {};
  }

 private:
  std::shared_ptr<PulseStream> stream_;
  bool peeked_ = false;
  bool hole_ = false;
  std::uint32_t frames_ = 0;
  std::vector<std::uint8_t> packet_;
};

class PulseAudioClient : public AudioClient {
 public:
  PulseAudioClient(std::shared_ptr<PulseConnection> connection, PulseDevice device)
      : connection_(std::move(connection)), device_(std::move(device)) {}

  PlatformResult<std::optional<MixFormat>> mix_format() override {
    // Shared mode hands every device to clients as 32-bit float at the device's own rate and
    // channel count; the server converts.
    MixFormat format;
    format.format_tag = kWaveFormatExtensible;
    format.sub_format = SubFormat::ieee_float;
    format.channels = device_.spec.channels;
    format.sample_rate = device_.spec.rate;
    format.bits_per_sample = 32;
    format.block_align = static_cast<std::uint16_t>(4 * device_.spec.channels);
    return std::optional<MixFormat>(format);
  }

  PlatformStatus initialize(const StreamSettings& settings) override {
    if (stream_) return PlatformError{0x88890002, "stream already initialized"};
    auto mix = mix_format();
    if (settings.format != **mix) {
      return PlatformError{kCodeUnsupportedFormat, "audio format not supported"};
    }
    if (settings.loopback && device_.flow != DataFlow::render) {
      return PlatformError{kCodeWrongEndpointType, "loopback needs an output device"};
    }
    render_ = device_.flow == DataFlow::render && !settings.loopback;
    const std::string target = settings.loopback ? device_.monitor_source : device_.name;

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device_.spec.rate, device_.spec.channels};
    const std::uint32_t frame_bytes = static_cast<std::uint32_t>(pa_frame_size(&spec));
    buffer_frames_ = static_cast<std::uint32_t>(std::uint64_t{settings.buffer_duration_100ns} *
                                                spec.rate / 10'000'000);

    PulseConnection::Lock lock(*connection_);
    pa_stream* stream =
        pa_stream_new(connection_->context(), render_ ? "kestrel2 playback" : "kestrel2 capture",
                      &spec, &device_.map);
    if (!stream) return connection_->last_error();
    auto owned = std::make_shared<PulseStream>(connection_, stream, frame_bytes);
    pa_stream_set_state_callback(stream, on_stream_state, connection_.get());

    // Starts corked like a device that is initialised but not started; a device that goes away
    // fails the stream instead of moving it elsewhere.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int connected;
    if (render_) {
      attr.tlength = buffer_frames_ * frame_bytes;
      // Never 0: without pre-buffering the server plays on through a gap and drops what is written
      // after it. One frame restarts playback as soon as audio is there again.
      attr.prebuf = frame_bytes;
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_INTERPOLATE_TIMING);
      connected =
          pa_stream_connect_playback(stream, target.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.tlength = static_cast<std::uint32_t>(-1);
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.fragsize = spec.rate * kCapturePacketMs / 1000 * frame_bytes;
      connected = pa_stream_connect_record(stream, target.c_str(), &attr, flags);
    }
    if (connected < 0) return connection_->last_error();

    bool settled = connection_->wait_until(
        [&] {
          pa_stream_state_t state = pa_stream_get_state(stream);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        kPulseOpenTimeout);
    if (!settled) return PlatformError{kCodeTimedOut, "audio device did not open in time"};
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return connection_->last_error();
    if (render_) {
      // The first timing report makes the queued-audio figure exact from the first write.
      (void)connection_->wait_operation(
          pa_stream_update_timing_info(stream, on_stream_success, connection_.get()),
          kPulseQueryTimeout);
    }
    stream_ = std::move(owned);
    return {};
  }

  PlatformResult<std::uint32_t> buffer_size() override {
    if (!stream_) return not_initialized();
    return buffer_frames_;
  }

  PlatformResult<std::uint32_t> padding() override {
    if (!stream_) return not_initialized();
    if (!render_) return std::uint32_t{0};
    PulseConnection::Lock lock(*connection_);
    if (auto ready = stream_->check_ready(); !ready) return ready.error();
    // Everything written and not yet heard: the stream's own buffer and the device's latency.
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_->get(), &latency, &negative) < 0) {
      if (pa_context_errno(connection_->context()) != PA_ERR_NODATA) {
        return connection_->last_error();
      }
      std::size_t writable = pa_stream_writable_size(stream_->get());
      std::uint64_t free_frames = writable / stream_->frame_bytes();
      return static_cast<std::uint32_t>(
          free_frames >= buffer_frames_ ? 0 : buffer_frames_ - free_frames);
    }
    if (negative) return std::uint32_t{0};
    // Once the server has read everything and stopped for want of more, the last audio has gone
    // out; the latency figure then stays frozen at the device's share and means nothing.
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_->get());
    if (timing && !timing->playing && timing->read_index >= timing->write_index) {
      return std::uint32_t{0};
    }
    std::uint64_t frames = latency * device_.spec.rate / PA_USEC_PER_SEC;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
  }

  PlatformStatus start() override { return cork(false); }
  PlatformStatus stop() override { return cork(true); }

  PlatformResult<std::unique_ptr<RenderClient>> render_client() override {
    if (!stream_) return not_initialized();
    if (!render_) return PlatformError{kCodeWrongEndpointType, "not an output stream"};
    return std::unique_ptr<RenderClient>(std::make_unique<PulseRenderClient>(stream_));
  }

  PlatformResult<std::unique_ptr<CaptureClient>> capture_client() override {
    if (!stream_) return not_initialized();
    if (render_) return PlatformError{kCodeWrongEndpointType, "not an input stream"};
    return std::unique_ptr<CaptureClient>(std::make_unique<PulseCaptureClient>(stream_));
  }

 private:
  static PlatformError not_initialized() { return {0x88890001, "stream not initialized"}; }

  PlatformStatus cork(bool paused) {
    if (!stream_) return not_initialized();
    PulseConnection::Lock lock(*connection_);
    if (auto ready = stream_->check_ready(); !ready) return ready;
    if (!paused && !render_) {
      // Whatever piled up while the capture was corked is older than the start.
      (void)connection_->wait_operation(
          pa_stream_flush(stream_->get(), on_stream_success, connection_.get()),
          kPulseQueryTimeout);
    }
    return connection_->wait_operation(
        pa_stream_cork(stream_->get(), paused ? 1 : 0, on_stream_success, connection_.get()),
        kPulseQueryTimeout);
  }

  std::shared_ptr<PulseConnection> connection_;
  PulseDevice device_;
  std::shared_ptr<PulseStream> stream_;
  bool render_ = false;
  std::uint32_t buffer_frames_ = 0;
};

}  // namespace

std::unique_ptr<AudioClient> make_pulse_audio_client(std::shared_ptr<PulseConnection> connection,
                                                     PulseDevice device) {
  return std::make_unique<PulseAudioClient>(std::move(connection), std::move(device));
}

}  // namespace kestrel::platform::audio
