// The operator's shared settings record, kept in settings.json and sent whole by the page.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

struct AppSettings {
  std::string workspaceName;
  std::string operatorLabel;
  std::string logLevel;
  std::string preferredMicrophone;
  std::string preferredMonitorDevice;
  std::string preferredCustomerOutput;
  std::string notes;

  bool operator==(const AppSettings&) const = default;
};

// The field names in declared order: key order in JSON and element order of the positional form.
inline constexpr std::array<std::string_view, 7> kAppSettingsFields = {
    "workspaceName",          "operatorLabel",           "logLevel", "preferredMicrophone",
    "preferredMonitorDevice", "preferredCustomerOutput", "notes"};

AppSettings default_app_settings();

// Blank (Unicode white space only) workspaceName, operatorLabel, logLevel and notes take their
// defaults; nothing is trimmed and the device fields stay as they are.
AppSettings normalize_app_settings(AppSettings settings);

// Reads a record from an object (all seven keys, string values, other keys skipped) or from an
// array of exactly seven strings. The error is the reading message, e.g. "missing field `notes`".
Result<AppSettings> read_app_settings(const Json& value);

OrderedJson to_json(const AppSettings& settings);

// The settings.json form: "{", one two-space-indented "key": "value" line per field, "}" with no
// line feed after it.
std::string to_settings_file_text(const AppSettings& settings);

// True when `text` holds only Unicode white space.
bool is_blank_unicode(std::string_view text);

}  // namespace kestrel
