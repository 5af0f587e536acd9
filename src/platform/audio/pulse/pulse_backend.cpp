#include "platform/audio/pulse/pulse_backend.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse/pulse_audio_client.h"
#include "platform/audio/pulse/pulse_connection.h"
#include "platform/audio/pulse/pulse_device.h"

namespace kestrel::platform::audio {

namespace {

class PulseEndpoint : public Endpoint {
 public:
  PulseEndpoint(std::shared_ptr<PulseConnection> connection, PulseDevice device)
      : connection_(std::move(connection)), device_(std::move(device)) {}

  PlatformResult<std::string> id() override { return device_.name; }
  PlatformResult<std::string> friendly_name() override { return device_.description; }
  // A stream gets a connection of its own, so that no stream waits on another's main loop and a
  // device listing never shares a lock with one.
  PlatformResult<std::unique_ptr<AudioClient>> activate() override {
    auto connection = PulseConnection::connect();
    if (!connection) return connection.error();
    return std::unique_ptr<AudioClient>(make_pulse_audio_client(std::move(*connection), device_));
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  PulseDevice device_;
};

class PulseCollection : public EndpointCollection {
 public:
  PulseCollection(std::shared_ptr<PulseConnection> connection, std::vector<PulseDevice> devices)
      : connection_(std::move(connection)), devices_(std::move(devices)) {}

  PlatformResult<std::uint32_t> count() override {
    return static_cast<std::uint32_t>(devices_.size());
  }
  PlatformResult<std::unique_ptr<Endpoint>> item(std::uint32_t index) override {
    if (index >= devices_.size()) return PlatformError{0x80070057, "device index out of range"};
    return std::unique_ptr<Endpoint>(std::make_unique<PulseEndpoint>(connection_, devices_[index]));
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::vector<PulseDevice> devices_;
};

class PulseEnumerator : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<PulseConnection> connection)
      : connection_(std::move(connection)) {}

  PlatformResult<std::unique_ptr<EndpointCollection>> enumerate(DataFlow flow) override {
    PulseConnection::Lock lock(*connection_);
    auto devices = list_pulse_devices(*connection_, flow);
    if (!devices) return devices.error();
    return std::unique_ptr<EndpointCollection>(
        std::make_unique<PulseCollection>(connection_, std::move(*devices)));
  }

  PlatformResult<std::unique_ptr<Endpoint>> default_endpoint(DataFlow flow) override {
    PulseConnection::Lock lock(*connection_);
    auto name = pulse_default_name(*connection_, flow);
    if (!name) return name.error();
    auto devices = list_pulse_devices(*connection_, flow);
    if (!devices) return devices.error();
    for (auto& device : *devices) {
      if (!name->empty() && device.name == *name) {
        return std::unique_ptr<Endpoint>(
            std::make_unique<PulseEndpoint>(connection_, std::move(device)));
      }
    }
    return PlatformError{kCodeNotFound, "no default audio device"};
  }

  PlatformResult<std::unique_ptr<Endpoint>> endpoint(const std::string& id) override {
    PulseConnection::Lock lock(*connection_);
    for (DataFlow flow : {DataFlow::render, DataFlow::capture}) {
      auto devices = list_pulse_devices(*connection_, flow);
      if (!devices) return devices.error();
      for (auto& device : *devices) {
        if (device.name == id) {
          return std::unique_ptr<Endpoint>(
              std::make_unique<PulseEndpoint>(connection_, std::move(device)));
        }
      }
    }
    return PlatformError{kCodeNotFound, "audio device not found"};
  }

 private:
  std::shared_ptr<PulseConnection> connection_;
};

class PulseBackend : public AudioBackend {
 public:
  PlatformStatus enter_thread() override { return {}; }
  void leave_thread() override {}

  PlatformResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
    auto connection = listing_connection();
    if (!connection) return connection.error();
    return std::unique_ptr<DeviceEnumerator>(
        std::make_unique<PulseEnumerator>(std::move(*connection)));
  }

  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::uint64_t unix_millis_now() override { return system_unix_millis_now(); }

 private:
  // Devices are listed often (every spoken sentence resolves its output device anew): the
  // enumerators share one connection instead of connecting to the server each time. One that
  // the server dropped, or one to another server than the environment names now, is replaced by
  // a new one on the next call.
  PlatformResult<std::shared_ptr<PulseConnection>> listing_connection() {
    const char* named = std::getenv("PULSE_SERVER");
    std::string server = named ? named : "";
    std::lock_guard guard(mutex_);
    if (listing_ && listing_server_ == server) {
      PulseConnection::Lock lock(*listing_);
      if (listing_->context_alive()) return listing_;
    }
    listing_.reset();
    auto connection = PulseConnection::connect();
    if (!connection) return connection.error();
    listing_ = std::move(*connection);
    listing_server_ = std::move(server);
    return listing_;
  }

  std::mutex mutex_;
  std::shared_ptr<PulseConnection> listing_;
  std::string listing_server_;
};

}  // namespace

AudioBackendPtr make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace kestrel::platform::audio
