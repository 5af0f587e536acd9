/*
 * Binds each command name to its body and, through the helper used, to where it runs. Main-thread
 * rows run inside the dispatcher's invoke call and hold it until they return; task rows are
 * coroutines started on the async runtime. The dispatcher takes the first row whose name matches,
 * so a second row with the same name would never be reached.
 */
#include "lib/command_table.h"

#include "audio/devices/list_devices_command.h"
#include "commands/ark/ark_translate_command.h"
#include "commands/asr/asr_commands.h"
#include "commands/ast/ast2_commands.h"
#include "commands/playback/playback_status_command.h"
#include "commands/secret/secret_commands.h"
#include "commands/tts/tts_commands.h"
#include "diagnostics/diagnostics_commands.h"
#include "diagnostics/play_output_test_tone.h"
#include "settings/settings_commands.h"

namespace kestrel {

namespace {

// Leaving the other body empty is what marks the kind of row: the dispatcher tests main_thread and
// otherwise takes task.
CommandRow main_thread(std::string_view name, MainThreadBody body) {
  return CommandRow{name, std::move(body), nullptr};
}

CommandRow task(std::string_view name, TaskBody body) {
  return CommandRow{name, nullptr, std::move(body)};
}

}  // namespace

std::span<const CommandRow> command_table() {
  // Built on the first call and kept until the program ends, so the returned span stays valid. The
  // names are views of string literals. A row added here does not appear in app_info, whose list
  // is separate: the two secret commands below are not in it.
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
      task("ark_translate_stable_source", ark_translate_stable_source),
      task("doubao_tts_prepare_formal_request", doubao_tts_prepare_formal_request),
      task("doubao_tts_start_downlink_live", doubao_tts_start_downlink_live),
      task("doubao_tts_start_uplink_live", doubao_tts_start_uplink_live),
      // Protection of the page's stored API keys for the current user.
      task("protect_secret", protect_secret),
      task("unprotect_secret", unprotect_secret),
  };
  return rows;
}

}  // namespace kestrel
