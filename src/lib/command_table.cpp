#include "lib/command_table.h"

#include "diagnostics/diagnostics_commands.h"
#include "settings/settings_commands.h"

namespace kestrel {

namespace {

CommandRow main_thread(std::string_view name, MainThreadBody body) {
  return CommandRow{name, std::move(body), nullptr};
}

}  // namespace

std::span<const CommandRow> command_table() {
  static const CommandRow rows[] = {
      main_thread("app_info", app_info),
      main_thread("read_recent_logs", read_recent_logs),
      main_thread("export_diagnostic_logs", export_diagnostic_logs),
      main_thread("load_settings", load_settings),
      main_thread("save_settings", save_settings),
  };
  return rows;
}

}  // namespace kestrel
