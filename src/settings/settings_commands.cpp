/*
 * Answers the page's two settings commands by joining the data folder, the file store and the
 * record's JSON form. A failing step returns its error at once, so a log entry is written only
 * after the file work has succeeded.
 */
#include "settings/settings_commands.h"

#include "logging/session_log.h"
#include "settings/settings_store.h"

namespace kestrel {

namespace {
constexpr const char* kSettingsFile = "settings.json";
}

CommandResult load_settings(CommandContext& context, const CommandArgs& args) {
  auto dir = resolve_app_data_dir(context.app);
  if (!dir) return std::move(dir).take_error();
  auto settings = load_app_settings(*dir / kSettingsFile);
  if (!settings) return std::move(settings).take_error();
  (void)append_log_entry(context.log, "settings", "INFO", "load_settings invoked");
  return to_json(*settings);
}

CommandResult save_settings(CommandContext& context, const CommandArgs& args) {
  auto value = args.value("settings");
  if (!value) return std::move(value).take_error();
  // The record is read before the folder is resolved, so a malformed one touches no file.
  auto record = read_app_settings(*value);
  if (!record) return args.error("settings", record.error());

  auto dir = resolve_app_data_dir(context.app);
  if (!dir) return std::move(dir).take_error();
  auto saved = save_app_settings(*dir / kSettingsFile, *record);
  if (!saved) return std::move(saved).take_error();
  (void)append_log_entry(context.log, "settings", "INFO", "save_settings invoked");
  // Answers the record as stored: where the page sent a blank logLevel, it gets "info" back.
  return to_json(*saved);
}

}  // namespace kestrel
