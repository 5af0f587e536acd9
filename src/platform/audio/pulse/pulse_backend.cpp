#include "platform/audio/pulse/pulse_backend.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse/pulse_audio_client.h"
#include "platform/audio/pulse/pulse_connection.h"
#include "platform/audio/pulse/pulse_device.h"

namespace kestrel::platform::audio {

namespace {

// Devices are listed on the window's main thread: a server that has stopped answering (stopped,
// hung, swamped) may hold the window this long in all, then the listing fails.
constexpr std::chrono::milliseconds kListingTimeout{2000};

PlatformError listing_timed_out() {
  return PlatformError{kCodeTimedOut, "audio server did not answer the device listing within " +
                                          std::to_string(kListingTimeout.count()) + " ms"};
}

// What is left of one listing's time, shared by its connection and its queries.
class ListingDeadline {
 public:
  explicit ListingDeadline(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
  // Nothing when the time is up.
  std::optional<std::chrono::milliseconds> left() const {
    auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (rest <= std::chrono::milliseconds::zero()) return std::nullopt;
    return rest;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// A listing step's error, a time-out told as the listing's.
PlatformError listing_error(const PlatformError& error) {
  return error.code == kCodeTimedOut ? listing_timed_out() : error;
}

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

// Every query of one enumerator shares the listing's time, so that a listing of both flows (or a
// look-up that asks twice) waits for a silent server no longer than one listing may.
class PulseEnumerator : public DeviceEnumerator {
 public:
  PulseEnumerator(std::shared_ptr<PulseConnection> connection, ListingDeadline deadline)
      : connection_(std::move(connection)), deadline_(deadline) {}

  PlatformResult<std::unique_ptr<EndpointCollection>> enumerate(DataFlow flow) override {
    PulseConnection::Lock lock(*connection_);
    auto devices = list(flow);
    if (!devices) return devices.error();
    return std::unique_ptr<EndpointCollection>(
        std::make_unique<PulseCollection>(connection_, std::move(*devices)));
  }

  PlatformResult<std::unique_ptr<Endpoint>> default_endpoint(DataFlow flow) override {
    PulseConnection::Lock lock(*connection_);
    auto left = deadline_.left();
    if (!left) return listing_timed_out();
    auto name = pulse_default_name(*connection_, flow, *left);
    if (!name) return listing_error(name.error());
    auto devices = list(flow);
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
      auto devices = list(flow);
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
  // The connection's lock must be held.
  PlatformResult<std::vector<PulseDevice>> list(DataFlow flow) {
    auto left = deadline_.left();
    if (!left) return listing_timed_out();
    auto devices = list_pulse_devices(*connection_, flow, *left);
    if (!devices) return listing_error(devices.error());
    return devices;
  }

  std::shared_ptr<PulseConnection> connection_;
  ListingDeadline deadline_;
};

class PulseBackend : public AudioBackend {
 public:
  PlatformStatus enter_thread() override { return {}; }
  void leave_thread() override {}

  PlatformResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
    ListingDeadline deadline(std::chrono::steady_clock::now() + kListingTimeout);
    auto connection = listing_connection(deadline);
    if (!connection) return connection.error();
    return std::unique_ptr<DeviceEnumerator>(
        std::make_unique<PulseEnumerator>(std::move(*connection), deadline));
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
  // a new one on the next call. So is one that stopped answering: the server may be back, and the
  // new connection carries no late reply to a query given up on.
  PlatformResult<std::shared_ptr<PulseConnection>> listing_connection(
      const ListingDeadline& deadline) {
    const char* named = std::getenv("PULSE_SERVER");
    std::string server = named ? named : "";
    std::lock_guard guard(mutex_);
    if (listing_ && listing_server_ == server && !listing_->stalled()) {
      PulseConnection::Lock lock(*listing_);
      if (listing_->context_alive()) return listing_;
    }
    listing_.reset();
    auto left = deadline.left();
    if (!left) return listing_timed_out();
    auto connection = PulseConnection::connect(*left);
    if (!connection) return listing_error(connection.error());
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
