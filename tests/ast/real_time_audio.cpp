/*
 * Drives a virtual audio backend from the real clock and reports the frames that streams hand
 * over. A ticker thread advances the backend by the elapsed milliseconds times a speed factor. The
 * enumerator handed out is wrapped, and each wrapper wraps what it returns in turn, from
 * collection and endpoint to audio client, down to the render and capture clients, whose
 * release_buffer calls the hooks. The wrappers share one Hooks object, so a hook installed later
 * also reaches streams that are already open.
 */
#include "ast/real_time_audio.h"

#include <mutex>

namespace kestrel::testing {

namespace audio = platform::audio;

// Held by shared_ptr from each wrapper, so a stream that outlives the RealTimeAudio still finds
// valid hooks. The mutex guards both functions, which are set on one thread and read on whichever
// thread releases a buffer.
struct RealTimeAudio::Hooks {
  std::mutex mutex;
  std::function<void(const std::string&, std::uint32_t)> render;
  std::function<void(const std::string&, std::uint32_t)> capture;

  // Copies the function under the lock and calls it after unlocking, so a hook may itself call
  // on_render without deadlocking. The price is that a hook just replaced can still be running, or
  // start once more, after on_render has returned.
  void call_render(const std::string& id, std::uint32_t frames) {
    std::function<void(const std::string&, std::uint32_t)> f;
    {
      std::lock_guard lock(mutex);
      f = render;
    }
    // Calling an empty std::function throws, and it is empty until a hook is set.
    if (f) f(id, frames);
  }
  void call_capture(const std::string& id, std::uint32_t frames) {
    std::function<void(const std::string&, std::uint32_t)> f;
    {
      std::lock_guard lock(mutex);
      f = capture;
    }
    if (f) f(id, frames);
  }
};

namespace {

using Hooks = RealTimeAudio::Hooks;

class TimedRenderClient : public audio::RenderClient {
 public:
  TimedRenderClient(std::unique_ptr<audio::RenderClient> inner, std::string id,
                    std::shared_ptr<Hooks> hooks)
      : inner_(std::move(inner)), id_(std::move(id)), hooks_(std::move(hooks)) {}
  audio::PlatformResult<std::uint8_t*> get_buffer(std::uint32_t frames) override {
    return inner_->get_buffer(frames);
  }
  audio::PlatformStatus release_buffer(std::uint32_t frames) override {
    auto released = inner_->release_buffer(frames);
    // Reports only after the inner release succeeded, and skips releases of zero frames. The hook
    // runs on the releasing thread before this returns, so a slow hook holds up that stream's
    // loop.
    if (released && frames > 0) hooks_->call_render(id_, frames);
    return released;
  }

 private:
  std::unique_ptr<audio::RenderClient> inner_;
  std::string id_;
  std::shared_ptr<Hooks> hooks_;
};

class TimedCaptureClient : public audio::CaptureClient {
 public:
  TimedCaptureClient(std::unique_ptr<audio::CaptureClient> inner, std::string id,
                     std::shared_ptr<Hooks> hooks)
      : inner_(std::move(inner)), id_(std::move(id)), hooks_(std::move(hooks)) {}
  audio::PlatformResult<std::uint32_t> next_packet_size() override {
    return inner_->next_packet_size();
  }
  audio::PlatformResult<audio::CapturePacket> get_buffer() override { return inner_->get_buffer(); }
  // The hook fires once the packet has been given back, so it learns the device and the frame
  // count but can't look at the samples.
  audio::PlatformStatus release_buffer(std::uint32_t frames) override {
    auto released = inner_->release_buffer(frames);
    if (released && frames > 0) hooks_->call_capture(id_, frames);
    return released;
  }

 private:
  std::unique_ptr<audio::CaptureClient> inner_;
  std::string id_;
  std::shared_ptr<Hooks> hooks_;
};

// Carries the device id down to the render and capture clients, which have no other way to tell a
// hook which device they belong to.
class TimedAudioClient : public audio::AudioClient {
 public:
  TimedAudioClient(std::unique_ptr<audio::AudioClient> inner, std::string id,
                   std::shared_ptr<Hooks> hooks)
      : inner_(std::move(inner)), id_(std::move(id)), hooks_(std::move(hooks)) {}
  audio::PlatformResult<std::optional<audio::MixFormat>> mix_format() override {
    return inner_->mix_format();
  }
  audio::PlatformStatus initialize(const audio::StreamSettings& settings) override {
    return inner_->initialize(settings);
  }
  audio::PlatformResult<std::uint32_t> buffer_size() override { return inner_->buffer_size(); }
  audio::PlatformResult<std::uint32_t> padding() override { return inner_->padding(); }
  audio::PlatformStatus start() override { return inner_->start(); }
  audio::PlatformStatus stop() override { return inner_->stop(); }
  audio::PlatformResult<std::unique_ptr<audio::RenderClient>> render_client() override {
    auto client = inner_->render_client();
    // An error or a null client goes back unchanged; wrapping a null would crash on the first
    // forwarded call.
    if (!client || !*client) return client;
    return std::unique_ptr<audio::RenderClient>(
        std::make_unique<TimedRenderClient>(std::move(*client), id_, hooks_));
  }
  audio::PlatformResult<std::unique_ptr<audio::CaptureClient>> capture_client() override {
    auto client = inner_->capture_client();
    if (!client || !*client) return client;
    return std::unique_ptr<audio::CaptureClient>(
        std::make_unique<TimedCaptureClient>(std::move(*client), id_, hooks_));
  }

 private:
  std::unique_ptr<audio::AudioClient> inner_;
  std::string id_;
  std::shared_ptr<Hooks> hooks_;
};

class TimedEndpoint : public audio::Endpoint {
 public:
  TimedEndpoint(std::unique_ptr<audio::Endpoint> inner, std::shared_ptr<Hooks> hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  audio::PlatformResult<std::string> id() override { return inner_->id(); }
  audio::PlatformResult<std::string> friendly_name() override { return inner_->friendly_name(); }
  audio::PlatformResult<std::unique_ptr<audio::AudioClient>> activate() override {
    auto client = inner_->activate();
    if (!client || !*client) return client;
    // The id is read once, on activation, and copied into the client. If that read fails,
    // activation still succeeds and the hooks get an empty id.
    auto id = inner_->id();
    return std::unique_ptr<audio::AudioClient>(
        std::make_unique<TimedAudioClient>(std::move(*client), id ? *id : std::string(), hooks_));
  }

 private:
  std::unique_ptr<audio::Endpoint> inner_;
  std::shared_ptr<Hooks> hooks_;
};

// The one place where endpoints get wrapped, for look-ups by index, by id and by default. Errors
// and null endpoints pass through as they are.
audio::PlatformResult<std::unique_ptr<audio::Endpoint>> wrap(
    audio::PlatformResult<std::unique_ptr<audio::Endpoint>> endpoint,
    std::shared_ptr<Hooks> hooks) {
  if (!endpoint || !*endpoint) return endpoint;
  return std::unique_ptr<audio::Endpoint>(
      std::make_unique<TimedEndpoint>(std::move(*endpoint), std::move(hooks)));
}

class TimedCollection : public audio::EndpointCollection {
 public:
  TimedCollection(std::unique_ptr<audio::EndpointCollection> inner, std::shared_ptr<Hooks> hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  audio::PlatformResult<std::uint32_t> count() override { return inner_->count(); }
  audio::PlatformResult<std::unique_ptr<audio::Endpoint>> item(std::uint32_t index) override {
    return wrap(inner_->item(index), hooks_);
  }

 private:
  std::unique_ptr<audio::EndpointCollection> inner_;
  std::shared_ptr<Hooks> hooks_;
};

// Each of the three ways to reach an endpoint has to go through a wrapper; a stream opened from a
// bare endpoint would play or record without its hooks being called.
class TimedEnumerator : public audio::DeviceEnumerator {
 public:
  TimedEnumerator(std::unique_ptr<audio::DeviceEnumerator> inner, std::shared_ptr<Hooks> hooks)
      : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
  audio::PlatformResult<std::unique_ptr<audio::EndpointCollection>> enumerate(
      audio::DataFlow flow) override {
    auto collection = inner_->enumerate(flow);
    if (!collection || !*collection) return collection;
    return std::unique_ptr<audio::EndpointCollection>(
        std::make_unique<TimedCollection>(std::move(*collection), hooks_));
  }
  audio::PlatformResult<std::unique_ptr<audio::Endpoint>> default_endpoint(
      audio::DataFlow flow) override {
    return wrap(inner_->default_endpoint(flow), hooks_);
  }
  audio::PlatformResult<std::unique_ptr<audio::Endpoint>> endpoint(const std::string& id) override {
    return wrap(inner_->endpoint(id), hooks_);
  }

 private:
  std::unique_ptr<audio::DeviceEnumerator> inner_;
  std::shared_ptr<Hooks> hooks_;
};

}  // namespace

RealTimeAudio::RealTimeAudio(std::shared_ptr<audio::VirtualAudioBackend> backend, int speed)
    : backend_(std::move(backend)), hooks_(std::make_shared<Hooks>()), speed_(speed) {
  // Started in the body, after the initialisers, because the thread uses backend_ and speed_ at
  // once.
  ticker_ = std::thread([this] {
    auto last = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto now = Clock::now();
      // Measures the time that really passed, since a 1 ms sleep often takes longer. The cast
      // drops the fraction of a millisecond.
      auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (whole.count() > 0) {
        backend_->advance(whole * speed_);
        // Moves on by the whole milliseconds counted, not to now, so the dropped fraction is kept
        // for the next round. After 1.6 ms at speed 4 the backend advances 4 ms and 0.6 ms carries
        // over; setting last to now would make virtual time fall steadily behind.
        last += whole;
      }
    }
  });
}

// The thread works on this object's members, so it must be joined before they go, and destroying a
// std::thread that is still joinable ends the program. The wait is about one sleep plus any
// advance in progress.
RealTimeAudio::~RealTimeAudio() {
  stop_ = true;
  ticker_.join();
}

// Replaces the earlier hook; passing an empty function turns reporting off.
void RealTimeAudio::on_render(std::function<void(const std::string&, std::uint32_t)> hook) {
  std::lock_guard lock(hooks_->mutex);
  hooks_->render = std::move(hook);
}

void RealTimeAudio::on_capture(std::function<void(const std::string&, std::uint32_t)> hook) {
  std::lock_guard lock(hooks_->mutex);
  hooks_->capture = std::move(hook);
}

// The wrapper gets a share of hooks_, not a copy of the functions, which is what lets later
// on_render and on_capture calls take effect on it.
audio::PlatformResult<std::unique_ptr<audio::DeviceEnumerator>> RealTimeAudio::create_enumerator() {
  auto enumerator = backend_->create_enumerator();
  if (!enumerator || !*enumerator) return enumerator;
  return std::unique_ptr<audio::DeviceEnumerator>(
      std::make_unique<TimedEnumerator>(std::move(*enumerator), hooks_));
}

}  // namespace kestrel::testing
