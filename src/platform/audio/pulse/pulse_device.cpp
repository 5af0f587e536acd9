/*
 * Asks the server for its sinks, sources or default names and copies the replies into PulseDevice
 * values. Each query puts a collector struct on its stack, hands its address to a libpulse
 * callback as userdata, and sleeps in wait_operation() while the loop's thread fills it. The
 * caller holds the connection's lock throughout; the wait gives it up while sleeping, which is
 * what lets the callbacks run.
 */
#include "platform/audio/pulse/pulse_device.h"

namespace kestrel::platform::audio {

namespace {

struct DeviceList {
  PulseConnection* connection;
  DataFlow flow;
  std::vector<PulseDevice> devices;
};

// Called once for each sink, then with `eol` set and no device to end the list. The info and its
// strings belong to the library and last only for the call, so they are copied; a null string
// becomes an empty one.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* list = static_cast<DeviceList*>(userdata);
  if (eol != 0 || !info) {
    list->connection->signal();
    return;
  }
  PulseDevice device;
  device.name = info->name ? info->name : "";
  device.description = info->description ? info->description : "";
  device.flow = DataFlow::render;
  device.spec = info->sample_spec;
  device.map = info->channel_map;
  device.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
  list->devices.push_back(std::move(device));
}

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* list = static_cast<DeviceList*>(userdata);
  if (eol != 0 || !info) {
    list->connection->signal();
    return;
  }
  // A sink's monitor is its loopback, not an input of its own.
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  PulseDevice device;
  device.name = info->name ? info->name : "";
  device.description = info->description ? info->description : "";
  device.flow = DataFlow::capture;
  device.spec = info->sample_spec;
  device.map = info->channel_map;
  list->devices.push_back(std::move(device));
}

struct ServerDefaults {
  PulseConnection* connection;
  std::string sink;
  std::string source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* defaults = static_cast<ServerDefaults*>(userdata);
  if (info) {
    defaults->sink = info->default_sink_name ? info->default_sink_name : "";
    defaults->source = info->default_source_name ? info->default_source_name : "";
  }
  defaults->connection->signal();
}

}  // namespace

PlatformResult<std::vector<PulseDevice>> list_pulse_devices(PulseConnection& connection,
                                                            DataFlow flow,
                                                            std::chrono::milliseconds timeout) {
  // Written from the loop's thread. wait_operation() returns only after the query has ended or
  // been cancelled, so no reply can reach this frame once it is gone.
  DeviceList list{&connection, flow, {}};
  pa_operation* operation =
      flow == DataFlow::render
          ? pa_context_get_sink_info_list(connection.context(), on_sink_info, &list)
          : pa_context_get_source_info_list(connection.context(), on_source_info, &list);
  // On an error the devices collected so far are dropped with `list`; the caller gets no partial
  // listing.
  if (auto done = connection.wait_operation(operation, timeout); !done) return done.error();
  return std::move(list.devices);
}

PlatformResult<std::string> pulse_default_name(PulseConnection& connection, DataFlow flow,
                                               std::chrono::milliseconds timeout) {
  ServerDefaults defaults{&connection, {}, {}};
  if (auto done = connection.wait_operation(
          pa_context_get_server_info(connection.context(), on_server_info, &defaults), timeout);
      !done) {
    return done.error();
  }
  return flow == DataFlow::render ? defaults.sink : defaults.source;
}

}  // namespace kestrel::platform::audio
