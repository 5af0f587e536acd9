#include "lib/command_table.h"

#include "audio/devices/list_devices_command.h"
#include "commands/asr/asr_commands.h"
#include "commands/ast/ast2_commands.h"
#include "commands/playback/playback_status_command.h"
#include "commands/secret/secret_commands.h"
#include "diagnostics/diagnostics_commands.h"
#include "diagnostics/play_output_test_tone.h"
#include "settings/settings_commands.h"

namespace kestrel {

namespace {

CommandRow main_thread(std::string_view name, MainThreadBody body) {
  return CommandRow{name, std::move(body), nullptr};
}

CommandRow task(std::string_view name, TaskBody body) {
  return CommandRow{name, nullptr, std::move(body)};
}

}  // namespace

std::span<const CommandRow> command_table() {
  static const CommandRow rows[] = {
      main_thread("app_info", app_info),
      main_thread("read_recent_logs", read_recent_logs),
      main_thread("export_diagnostic_logs", export_diagnostic_logs),
      main_thread("play_output_test_tone", play_output_test_tone),
      main_thread("load_settings", load_settings),
      main_thread("save_settings", save_settings),
      main_thread("list_devices_placeholder", list_devices_placeholder),
      task("playback_build_tts_status_event", playback_build_tts_status_event),
      task("doubao_asr_start", doubao_asr_start),
      task("doubao_asr_send_audio", doubao_asr_send_audio),
      task("doubao_asr_stop", doubao_asr_stop),
      task("doubao_ast2_start", doubao_ast2_start),
      task("doubao_ast2_stop", doubao_ast2_stop),
      task("doubao_ast2_stop_all", doubao_ast2_stop_all),
      // Protection of the page's stored API keys for the current user.
      main_thread("protect_secret", protect_secret),
      main_thread("unprotect_secret", unprotect_secret),
  };
  return rows;
}

}  // namespace kestrel
