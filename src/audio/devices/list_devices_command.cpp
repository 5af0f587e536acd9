#include "audio/devices/list_devices_command.h"

#include <fmt/format.h>

#include "audio/devices/endpoint_catalogue.h"
#include "logging/session_log.h"

namespace kestrel {

CommandResult list_devices_placeholder(CommandContext& context, const CommandArgs& args) {
  if (auto logged = append_log_entry(context.log, "devices", "INFO",
                                     "list_devices_placeholder invoked with real Windows endpoint "
                                     "enumeration");
      !logged && logged.error() != "SESSION_LOG_NOT_INITIALIZED") {
    // The listing does not depend on the log. Running without a session log was reported at
    // start-up; any other failure is worth a console line.
    log_error_line(
        fmt::format("[devices] list_devices_placeholder log entry failed: {}", logged.error()));
  }
  auto devices = list_audio_devices();
  if (!devices) return std::move(devices).take_error();
  OrderedJson out = OrderedJson::array();
  for (const auto& device : *devices) out.push_back(audio_device_info_json(device));
  return out;
}

}  // namespace kestrel
