#include "lib/command_table.h"

#include "commands/secret/secret_commands.h"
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
      // Protection of the page's stored API keys for the current user.
      main_thread("protect_secret", protect_secret),
      main_thread("unprotect_secret", unprotect_secret),
  };
  return rows;
}

}  // namespace kestrel
