/*
 * Simulates audio devices in memory on a clock that moves only when advance() or sleep_for() is
 * called. Enumerators, endpoints, audio clients and render or capture clients share one State
 * behind one mutex, and their interface calls first pass through State::call(), which counts them
 * and may answer with an injected fault. Rendered bytes go from a client's scratch buffer to the
 * stream's pending queue, and advancing the clock moves them on to the endpoint's played record.
 * Loopback capture reads that record, while ordinary capture reads the endpoint's script at the
 * pace of the clock.
 */
#include "platform/audio/virtual/virtual_backend.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace kestrel::platform::audio {

namespace {

// Wall-clock time at virtual time zero. It is fixed so that readings repeat from run to run: after
// 5000 ms of virtual time unix_millis_now() gives 1'700'000'005'000.
constexpr std::uint64_t kVirtualUnixStartMs = 1'700'000'000'000;

PlatformError removed_error() { return {kCodeDeviceRemoved, "audio device removed"}; }

// Bytes of one frame over all channels. Queue and loopback arithmetic divides by it, so a stream's
// block_align must not be zero.
std::uint32_t frame_bytes(const MixFormat& format) { return format.block_align; }

}  // namespace

// A sample takes 4 bytes, so a stereo frame takes 8.
MixFormat float_mix_format(std::uint32_t sample_rate, std::uint16_t channels) {
  return MixFormat{
      kWaveFormatExtensible, channels, sample_rate, 32, static_cast<std::uint16_t>(4 * channels),
      SubFormat::ieee_float};
}

// The frame size uses whole bytes per sample: 16 bits and 2 channels give 16 / 8 * 2 = 4 bytes.
// The division drops a remainder, so the bit depth should be a multiple of 8.
MixFormat pcm_mix_format(std::uint32_t sample_rate, std::uint16_t channels,
                         std::uint16_t bits_per_sample) {
  return MixFormat{kWaveFormatPcm,
                   channels,
                   sample_rate,
                   bits_per_sample,
                   static_cast<std::uint16_t>(bits_per_sample / 8 * channels),
                   SubFormat::none};
}

// Shared by State, handles, clients and streams. Removal only sets a flag, so existing holders
// keep a valid object and find out on their next checked call.
struct VirtualEndpoint {
  VirtualEndpointSpec spec;
  bool removed = false;
  std::vector<std::uint8_t> played;  // render endpoints: everything played, in order
};

// One initialized stream; its clients share it, so a client that outlives its audio client
// stays harmless.
struct RenderStream {
  std::shared_ptr<VirtualEndpoint> endpoint;
  MixFormat format;
  bool started = false;
  // Clock reading at the latest start(); scripted capture counts its due frames from here.
  std::uint64_t started_ms = 0;
  // Clock reading up to which playback has been accounted for.
  std::uint64_t last_ms = 0;
  std::uint64_t frame_ms_units = 0;   // frames x ms not yet turned into whole frames
  std::vector<std::uint8_t> pending;  // written, not yet played
};

// Everything here is guarded by `mutex`. The methods below do not lock it themselves, so the
// caller must hold it; since std::mutex is not recursive, locking again inside them would
// deadlock.
struct VirtualAudioBackend::State {
  mutable std::mutex mutex;
  std::uint64_t now_ms = 0;
  std::vector<std::shared_ptr<VirtualEndpoint>> endpoints;
  // Holds ids, not endpoints: a default may be set before its endpoint is added, and is resolved
  // at each look-up.
  std::map<DataFlow, std::string> defaults;
  std::map<Step, std::uint64_t> counters;
  // Keyed by step and the zero-based index of the call to that step.
  std::map<std::pair<Step, std::uint64_t>, Fault> faults;
  // Applies to calls that have no fault under their own index.
  std::map<Step, Fault> always;
  // Non-owning pointers. initialize() adds a stream and the audio client's destructor removes it
  // before letting go of its reference, so no entry outlives its stream.
  std::set<RenderStream*> render_streams;
  int threads_inside = 0;

  // Counts the call; answers its fault, if one was injected for it.
  std::optional<Fault> call(Step step) {
    // The old value is the index, so the first call is 0 and a fault injected at 2 hits the third.
    // Calls that end in a fault are counted too.
    std::uint64_t index = counters[step]++;
    if (auto it = faults.find({step, index}); it != faults.end()) return it->second;
    if (auto it = always.find(step); it != always.end()) return it->second;
    return std::nullopt;
  }

  // Skips removed endpoints, so an id added again after its removal resolves to the new endpoint.
  // With duplicates, the one added first wins.
  std::shared_ptr<VirtualEndpoint> find(const std::string& id) const {
    for (const auto& endpoint : endpoints) {
      if (endpoint->spec.id == id && !endpoint->removed) return endpoint;
    }
    return nullptr;
  }

  // Plays what the clock has reached on every started render stream. A stream that runs dry
  // plays silence, which neither the record nor the loopback keeps.
  void advance_streams() {
    for (RenderStream* stream : render_streams) {
      std::uint64_t elapsed = now_ms - stream->last_ms;
      // Updated even for a stream that is skipped below, so time spent stopped or stalled is not
      // played in one burst later.
      stream->last_ms = now_ms;
      if (!stream->started || stream->endpoint->removed || stream->endpoint->spec.stalled) continue;
      // Carries the fraction of a frame between calls. At 44100 Hz, 5 ms add 220500 units: 220
      // frames and 500 left over. The next 5 ms make 221000: 221 frames and nothing left, 441 in
      // all for 10 ms. Without the remainder, short steps would lose frames.
      stream->frame_ms_units += elapsed * stream->format.sample_rate;
      std::uint64_t frames = stream->frame_ms_units / 1000;
      stream->frame_ms_units %= 1000;
      // Limited to what is queued. Frames the clock has passed while the queue was short are not
      // owed later.
      std::size_t bytes =
          std::min<std::size_t>(frames * frame_bytes(stream->format), stream->pending.size());
      auto& played = stream->endpoint->played;
      played.insert(played.end(), stream->pending.begin(), stream->pending.begin() + bytes);
      stream->pending.erase(stream->pending.begin(), stream->pending.begin() + bytes);
    }
  }
};

namespace {

using State = VirtualAudioBackend::State;

// Writes in two steps: get_buffer() hands out scratch space and release_buffer() queues it on the
// stream. It shares ownership of the stream, so it can outlive the audio client, though its stream
// is then no longer advanced.
class VirtualRenderClient : public RenderClient {
 public:
  VirtualRenderClient(std::shared_ptr<State> state, std::shared_ptr<RenderStream> stream,
                      std::uint32_t buffer)
      : state_(std::move(state)), stream_(stream), buffer_frames_(buffer) {}

  PlatformResult<std::uint8_t*> get_buffer(std::uint32_t frames) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::render_get_buffer)) return fault->error;
    if (stream_->endpoint->removed) return removed_error();
    std::uint64_t queued = stream_->pending.size() / frame_bytes(stream_->format);
    // Free space is the buffer less what is still queued: with 480 frames of buffer and 300
    // queued, 180 are granted and 181 refused.
    if (frames + queued > buffer_frames_) {
      return PlatformError{0x88890006, "buffer request larger than the free space"};
    }
    // Zero-filled, so bytes the caller leaves unwritten are queued as zeros. The pointer is good
    // only until the release or the next get_buffer().
    scratch_.assign(std::size_t{frames} * frame_bytes(stream_->format), 0);
    return scratch_.data();
  }

  PlatformStatus release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::render_release_buffer)) return fault->error;
    if (stream_->endpoint->removed) return removed_error();
    // The caller may release fewer frames than it asked for, and the rest are dropped. Asking for
    // more is cut to the scratch size, so a release without a matching get_buffer() queues
    // nothing.
    std::size_t bytes =
        std::min<std::size_t>(std::size_t{frames} * frame_bytes(stream_->format), scratch_.size());
    stream_->pending.insert(stream_->pending.end(), scratch_.begin(), scratch_.begin() + bytes);
    scratch_.clear();
    return {};
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<RenderStream> stream_;
  std::uint32_t buffer_frames_;
  std::vector<std::uint8_t> scratch_;
};

// Reads either a capture endpoint's script or a render endpoint's loopback.
class VirtualCaptureClient : public CaptureClient {
 public:
  // Built by capture_client() with the state's mutex held. The loopback cursor starts at the end
  // of the record, so the client hears only what is played after its creation. `endpoint_` is
  // declared before `loopback_cursor_` and so is already set when the cursor's initializer reads
  // it.
  VirtualCaptureClient(std::shared_ptr<State> state, std::shared_ptr<VirtualEndpoint> endpoint,
                       MixFormat format, bool loopback, std::shared_ptr<const RenderStream> stream)
      : state_(std::move(state)),
        endpoint_(std::move(endpoint)),
        format_(format),
        loopback_(loopback),
        stream_(std::move(stream)),
        loopback_cursor_(endpoint_->played.size()) {
    packet_frames_ = endpoint_->spec.packet_frames;
    if (packet_frames_.empty()) {
      // One hundredth of a second when the endpoint names no packet lengths: 480 frames at 48000
      // Hz.
      packet_frames_.push_back(std::max<std::uint32_t>(1, format_.sample_rate / 100));
    }
    // A length of 0 would read as "nothing pending" and the reader would never get past it.
    for (std::uint32_t& frames : packet_frames_) frames = std::max<std::uint32_t>(1, frames);
  }

  PlatformResult<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::next_packet_size)) return fault->error;
    if (endpoint_->removed) return removed_error();
    return pending_frames_locked();
  }

  // Copies the next packet without consuming it; the position moves only in release_buffer(). With
  // nothing due it answers a packet of 0 frames, not an error.
  PlatformResult<CapturePacket> get_buffer() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::capture_get_buffer)) return fault->error;
    if (endpoint_->removed) return removed_error();
    std::uint32_t frames = pending_frames_locked();
    std::size_t bytes = std::size_t{frames} * frame_bytes(format_);
    CapturePacket packet;
    packet.frames = frames;
    if (loopback_) {
      // In range because `played` only grows and pending_frames_locked() counts no more whole
      // frames than lie past the cursor.
      packet_.assign(endpoint_->played.begin() + loopback_cursor_,
                     endpoint_->played.begin() + loopback_cursor_ + bytes);
    } else {
      const auto& script = endpoint_->spec.capture_script;
      std::size_t offset = delivered_frames_ * frame_bytes(format_);
      // Starts as zeros, so a packet that runs past the script's end is padded. With a script of
      // 500 frames and packets of 480, the second packet holds 20 script frames and 460 of zeros;
      // the third lies wholly past the end and is flagged silent.
      packet_.assign(bytes, 0);
      if (offset < script.size()) {
        std::size_t take = std::min(bytes, script.size() - offset);
        std::memcpy(packet_.data(), script.data() + offset, take);
      } else {
        packet.silent = true;
      }
      // Indexes count delivered packets from 0. The flag leaves any script data in the packet, so
      // a reader has to obey the flag and not the bytes.
      if (endpoint_->spec.silent_packets.contains(delivered_packets_)) packet.silent = true;
    }
    // Points into this client's own storage, which the next get_buffer() overwrites.
    packet.data = packet_.data();
    return packet;
  }

  // Moves on by the frames the caller names, and each successful release counts as one packet,
  // which selects the next length and silent index.
  PlatformStatus release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::capture_release_buffer)) return fault->error;
    if (endpoint_->removed) return removed_error();
    if (loopback_) {
      loopback_cursor_ += std::size_t{frames} * frame_bytes(format_);
    } else {
      delivered_frames_ += frames;
    }
    ++delivered_packets_;
    return {};
  }

 private:
  // Frames the next packet would hold, or 0 before start() and after stop(). The state's mutex
  // must be held.
  std::uint32_t pending_frames_locked() const {
    if (!stream_->started) return 0;
    if (loopback_) {
      // Loopback gives out what there is, so a packet may be shorter than next_length().
      std::size_t available = (endpoint_->played.size() - loopback_cursor_) / frame_bytes(format_);
      return static_cast<std::uint32_t>(std::min<std::size_t>(available, next_length()));
    }
    std::uint64_t elapsed = state_->now_ms - stream_->started_ms;
    std::uint64_t frames_due = elapsed * format_.sample_rate / 1000;
    // Scripted capture waits for a whole packet. At 48000 Hz with packets of 480, 9 ms make 432
    // frames due and the answer is 0; at 10 ms 480 are due and the packet is ready.
    return delivered_frames_ + next_length() <= frames_due ? next_length() : 0;
  }

  // Goes round the configured lengths: {480, 441} gives 480, 441, 480 and so on. The constructor
  // ensures the list is not empty, which the modulo relies on.
  std::uint32_t next_length() const {
    return packet_frames_[delivered_packets_ % packet_frames_.size()];
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<VirtualEndpoint> endpoint_;
  MixFormat format_;
  bool loopback_;
  std::shared_ptr<const RenderStream> stream_;
  std::vector<std::uint32_t> packet_frames_;
  // In bytes of `played`, unlike the frame count kept for scripts below.
  std::size_t loopback_cursor_;
  std::uint64_t delivered_packets_ = 0;
  std::uint64_t delivered_frames_ = 0;
  std::vector<std::uint8_t> packet_;
};

// initialize() must succeed before the stream calls work. Those calls check for an injected fault
// first, then for removal, then for initialization, which decides the error seen when several
// apply.
class VirtualAudioClient : public AudioClient {
 public:
  VirtualAudioClient(std::shared_ptr<State> state, std::shared_ptr<VirtualEndpoint> endpoint)
      : state_(std::move(state)),
        endpoint_(std::move(endpoint)),
        stream_(std::make_shared<RenderStream>()) {}

  // Takes the raw pointer out of the state before `stream_` is released; for a stream never
  // registered the erase does nothing. It locks the mutex, so a client must not be destroyed by
  // code that holds it.
  ~VirtualAudioClient() override {
    std::lock_guard lock(state_->mutex);
    state_->render_streams.erase(stream_.get());
  }

  PlatformResult<std::optional<MixFormat>> mix_format() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::mix_format)) {
      // Stands for a call that succeeds yet yields nothing, which callers must handle apart from
      // an error. The other null_result branches do the same with a null pointer.
      if (fault->null_result) return std::optional<MixFormat>();
      return fault->error;
    }
    if (endpoint_->removed) return removed_error();
    return endpoint_->spec.mix_format;
  }

  PlatformStatus initialize(const StreamSettings& settings) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::initialize)) return fault->error;
    if (endpoint_->removed) return removed_error();
    if (initialized_) return PlatformError{0x88890002, "stream already initialized"};
    if (settings.loopback && endpoint_->spec.flow != DataFlow::render) {
      return PlatformError{kCodeWrongEndpointType, "loopback needs an output device"};
    }
    // The format must equal the endpoint's mix format exactly, as nothing here converts. An
    // endpoint without a mix format refuses every stream.
    if (!endpoint_->spec.mix_format || settings.format != *endpoint_->spec.mix_format) {
      return PlatformError{kCodeUnsupportedFormat, "stream format not supported by the device"};
    }
    format_ = settings.format;
    loopback_ = settings.loopback;
    // The duration counts units of 100 ns, 10,000,000 to the second: 200 ms is 2,000,000 units,
    // and at 48000 Hz gives 9600 frames. The product is taken in 64 bits because it would not fit
    // in 32.
    buffer_frames_ = static_cast<std::uint32_t>(std::uint64_t{settings.buffer_duration_100ns} *
                                                format_.sample_rate / 10'000'000);
    initialized_ = true;
    stream_->endpoint = endpoint_;
    stream_->format = format_;
    stream_->last_ms = state_->now_ms;
    // Capture and loopback streams have nothing to play, so they are not registered and
    // active_streams() does not count them.
    if (is_render()) state_->render_streams.insert(stream_.get());
    return {};
  }

  PlatformResult<std::uint32_t> buffer_size() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::buffer_size)) return fault->error;
    if (endpoint_->removed) return removed_error();
    if (!initialized_) return not_initialized();
    return buffer_frames_;
  }

  // Frames queued but not yet played; buffer_size() less this is what get_buffer() will still
  // grant.
  PlatformResult<std::uint32_t> padding() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::padding)) return fault->error;
    if (endpoint_->removed) return removed_error();
    if (!initialized_) return not_initialized();
    if (!is_render()) return std::uint32_t{0};
    return static_cast<std::uint32_t>(stream_->pending.size() / frame_bytes(format_));
  }

  PlatformStatus start() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::start)) return fault->error;
    if (endpoint_->removed) return removed_error();
    if (!initialized_) return not_initialized();
    stream_->started = true;
    // Both marks move to now, so time before the start neither plays queued frames nor makes
    // capture frames due.
    stream_->started_ms = state_->now_ms;
    stream_->last_ms = state_->now_ms;
    return {};
  }

  PlatformStatus stop() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::stop)) return fault->error;
    if (endpoint_->removed) return removed_error();
    if (!initialized_) return not_initialized();
    // Queued frames stay in `pending` and go on playing after another start().
    stream_->started = false;
    return {};
  }

  PlatformResult<std::unique_ptr<RenderClient>> render_client() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::render_client)) {
      if (fault->null_result) return std::unique_ptr<RenderClient>();
      return fault->error;
    }
    if (endpoint_->removed) return removed_error();
    if (!initialized_) return not_initialized();
    if (!is_render()) return PlatformError{kCodeWrongEndpointType, "not an output stream"};
    return std::unique_ptr<RenderClient>(
        std::make_unique<VirtualRenderClient>(state_, stream_, buffer_frames_));
  }

  PlatformResult<std::unique_ptr<CaptureClient>> capture_client() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::capture_client)) {
      if (fault->null_result) return std::unique_ptr<CaptureClient>();
      return fault->error;
    }
    if (endpoint_->removed) return removed_error();
    if (!initialized_) return not_initialized();
    if (is_render()) return PlatformError{kCodeWrongEndpointType, "not an input stream"};
    return std::unique_ptr<CaptureClient>(
        std::make_unique<VirtualCaptureClient>(state_, endpoint_, format_, loopback_, stream_));
  }

 private:
  // A loopback stream sits on an output endpoint but is read from, so it counts as capture.
  bool is_render() const { return endpoint_->spec.flow == DataFlow::render && !loopback_; }
  static PlatformError not_initialized() { return {0x88890001, "stream not initialized"}; }

  std::shared_ptr<State> state_;
  std::shared_ptr<VirtualEndpoint> endpoint_;
  MixFormat format_;
  bool loopback_ = false;
  bool initialized_ = false;
  std::uint32_t buffer_frames_ = 0;
  std::shared_ptr<RenderStream> stream_;
};

// The id and name stay readable after the device is removed; only activate() checks for removal.
class VirtualEndpointHandle : public Endpoint {
 public:
  VirtualEndpointHandle(std::shared_ptr<State> state, std::shared_ptr<VirtualEndpoint> endpoint)
      : state_(std::move(state)), endpoint_(std::move(endpoint)) {}

  PlatformResult<std::string> id() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::endpoint_id)) return fault->error;
    return endpoint_->spec.id;
  }

  PlatformResult<std::string> friendly_name() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::friendly_name)) return fault->error;
    if (!endpoint_->spec.friendly_name) {
      return PlatformError{kCodeNotFound, "device has no friendly name"};
    }
    return *endpoint_->spec.friendly_name;
  }

  PlatformResult<std::unique_ptr<AudioClient>> activate() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::activate)) {
      if (fault->null_result) return std::unique_ptr<AudioClient>();
      return fault->error;
    }
    if (endpoint_->removed) return removed_error();
    return std::unique_ptr<AudioClient>(std::make_unique<VirtualAudioClient>(state_, endpoint_));
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<VirtualEndpoint> endpoint_;
};

// A snapshot taken by enumerate(): its count and order do not change when endpoints are added or
// removed later. A device removed since then still yields a handle, whose activate() reports the
// removal.
class VirtualCollection : public EndpointCollection {
 public:
  VirtualCollection(std::shared_ptr<State> state,
                    std::vector<std::shared_ptr<VirtualEndpoint>> items)
      : state_(std::move(state)), items_(std::move(items)) {}

  PlatformResult<std::uint32_t> count() override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::count)) return fault->error;
    return static_cast<std::uint32_t>(items_.size());
  }

  PlatformResult<std::unique_ptr<Endpoint>> item(std::uint32_t index) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::item)) {
      if (fault->null_result) return std::unique_ptr<Endpoint>();
      return fault->error;
    }
    if (index >= items_.size()) return PlatformError{0x80070057, "index out of range"};
    return std::unique_ptr<Endpoint>(
        std::make_unique<VirtualEndpointHandle>(state_, items_[index]));
  }

 private:
  std::shared_ptr<State> state_;
  std::vector<std::shared_ptr<VirtualEndpoint>> items_;
};

class VirtualEnumerator : public DeviceEnumerator {
 public:
  explicit VirtualEnumerator(std::shared_ptr<State> state) : state_(std::move(state)) {}

  PlatformResult<std::unique_ptr<EndpointCollection>> enumerate(DataFlow flow) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::enumerate)) {
      if (fault->null_result) return std::unique_ptr<EndpointCollection>();
      return fault->error;
    }
    std::vector<std::shared_ptr<VirtualEndpoint>> items;
    for (const auto& endpoint : state_->endpoints) {
      if (!endpoint->removed && endpoint->spec.flow == flow) items.push_back(endpoint);
    }
    return std::unique_ptr<EndpointCollection>(
        std::make_unique<VirtualCollection>(state_, std::move(items)));
  }

  PlatformResult<std::unique_ptr<Endpoint>> default_endpoint(DataFlow flow) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::default_endpoint)) {
      if (fault->null_result) return std::unique_ptr<Endpoint>();
      return fault->error;
    }
    auto it = state_->defaults.find(flow);
    std::shared_ptr<VirtualEndpoint> endpoint;
    if (it != state_->defaults.end()) endpoint = state_->find(it->second);
    // Fails when no default is set, when its endpoint is absent or removed, or when the id names a
    // device of the other flow.
    if (!endpoint || endpoint->spec.flow != flow) {
      return PlatformError{kCodeNotFound, "no default audio device"};
    }
    return std::unique_ptr<Endpoint>(std::make_unique<VirtualEndpointHandle>(state_, endpoint));
  }

  PlatformResult<std::unique_ptr<Endpoint>> endpoint(const std::string& id) override {
    std::lock_guard lock(state_->mutex);
    if (auto fault = state_->call(Step::endpoint_by_id)) {
      if (fault->null_result) return std::unique_ptr<Endpoint>();
      return fault->error;
    }
    // Ids are looked up over both flows, so the handle may be for an output or an input.
    auto endpoint = state_->find(id);
    if (!endpoint) return PlatformError{kCodeNotFound, "audio device not found"};
    return std::unique_ptr<Endpoint>(std::make_unique<VirtualEndpointHandle>(state_, endpoint));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

// Objects handed out hold the state by shared_ptr, so they stay usable after the backend itself is
// gone.
VirtualAudioBackend::VirtualAudioBackend() : state_(std::make_shared<State>()) {}
VirtualAudioBackend::~VirtualAudioBackend() = default;

void VirtualAudioBackend::add_endpoint(VirtualEndpointSpec spec) {
  std::lock_guard lock(state_->mutex);
  auto endpoint = std::make_shared<VirtualEndpoint>();
  endpoint->spec = std::move(spec);
  state_->endpoints.push_back(std::move(endpoint));
}

// The endpoint stays in the list with its flag set, which keeps its record available to played().
// An unknown id is ignored.
void VirtualAudioBackend::remove_endpoint(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  if (auto endpoint = state_->find(id)) endpoint->removed = true;
}

void VirtualAudioBackend::set_default(DataFlow flow, const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->defaults[flow] = id;
}

// The index counts from the backend's creation, not from this call, so an index already passed
// never fires. A second fault for the same step and index replaces the first.
void VirtualAudioBackend::inject(Step step, std::uint64_t call_index, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults[{step, call_index}] = std::move(fault);
}

void VirtualAudioBackend::inject_always(Step step, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->always[step] = std::move(fault);
}

std::uint64_t VirtualAudioBackend::calls(Step step) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->counters.find(step);
  return it == state_->counters.end() ? 0 : it->second;
}

// Looks past the removed flag, unlike State::find(), so what a device played before its removal
// can still be read. An unknown id gives an empty record.
std::vector<std::uint8_t> VirtualAudioBackend::played(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  for (const auto& endpoint : state_->endpoints) {
    if (endpoint->spec.id == id) return endpoint->played;
  }
  return {};
}

// Sums all registered streams on the endpoint, as several clients may play to it at once.
std::uint64_t VirtualAudioBackend::queued_frames(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  std::uint64_t frames = 0;
  for (RenderStream* stream : state_->render_streams) {
    if (stream->endpoint->spec.id == id) {
      frames += stream->pending.size() / frame_bytes(stream->format);
    }
  }
  return frames;
}

// Counts initialized output streams whose audio client still exists, whether started or not.
int VirtualAudioBackend::active_streams() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->render_streams.size());
}

int VirtualAudioBackend::threads_inside() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads_inside;
}

std::chrono::milliseconds VirtualAudioBackend::elapsed() const {
  std::lock_guard lock(state_->mutex);
  return std::chrono::milliseconds(state_->now_ms);
}

void VirtualAudioBackend::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->mutex);
  // The clock moves first, because advance_streams() plays up to `now_ms`.
  state_->now_ms += static_cast<std::uint64_t>(duration.count());
  state_->advance_streams();
}

PlatformStatus VirtualAudioBackend::enter_thread() {
  std::lock_guard lock(state_->mutex);
  // A faulted entry is not counted, so leave_thread() belongs only after an entry that succeeded.
  if (auto fault = state_->call(Step::enter_thread)) return fault->error;
  ++state_->threads_inside;
  return {};
}

void VirtualAudioBackend::leave_thread() {
  std::lock_guard lock(state_->mutex);
  --state_->threads_inside;
}

PlatformResult<std::unique_ptr<DeviceEnumerator>> VirtualAudioBackend::create_enumerator() {
  std::lock_guard lock(state_->mutex);
  if (auto fault = state_->call(Step::create_enumerator)) {
    if (fault->null_result) return std::unique_ptr<DeviceEnumerator>();
    return fault->error;
  }
  return std::unique_ptr<DeviceEnumerator>(std::make_unique<VirtualEnumerator>(state_));
}

// Returns without real waiting. The clock is shared, so two threads that each sleep 10 ms move it
// by 20 ms; the yield gives other threads a chance to run in between.
void VirtualAudioBackend::sleep_for(std::chrono::milliseconds duration) {
  advance(duration);
  std::this_thread::yield();
}

std::chrono::steady_clock::time_point VirtualAudioBackend::steady_now() {
  // Virtual time counted from the clock's epoch, so it can be compared only with other readings of
  // this backend, not with the real steady clock.
  return std::chrono::steady_clock::time_point(elapsed());
}

std::uint64_t VirtualAudioBackend::unix_millis_now() {
  return kVirtualUnixStartMs + static_cast<std::uint64_t>(elapsed().count());
}

}  // namespace kestrel::platform::audio
