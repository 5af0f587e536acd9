/*
 * Converts the settings record to and from JSON and fills its blanks. One index ties the key names
 * in kAppSettingsFields to the struct's members through `field`, so reading, writing and
 * normalizing share one order. Reading checks only shape and types; defaults enter separately, in
 * normalize_app_settings.
 */
#include "settings/app_settings.h"

#include <fmt/format.h>

#include "lib/utf8.h"

namespace kestrel {
namespace {

// This order must match kAppSettingsFields: index 2 is logLevel in both. A swapped pair would
// still compile and would store values under the wrong keys. `index` is not checked and must be
// below 7.
std::string* field(AppSettings& s, std::size_t index) {
  std::string* fields[] = {&s.workspaceName,          &s.operatorLabel,
                           &s.logLevel,               &s.preferredMicrophone,
                           &s.preferredMonitorDevice, &s.preferredCustomerOutput,
                           &s.notes};
  return fields[index];
}

// The cast only reuses the table above; nothing is written through it.
const std::string& field(const AppSettings& s, std::size_t index) {
  return *field(const_cast<AppSettings&>(s), index);
}

}  // namespace

bool is_blank_unicode(std::string_view text) { return utf8::trim(text).empty(); }

AppSettings default_app_settings() {
  return AppSettings{"kestrel2", "master-control", "info", "", "", "",
                     "Formal UI only invokes commands, subscribes to events, and renders state."};
}

AppSettings normalize_app_settings(AppSettings settings) {
  const AppSettings defaults = default_app_settings();
  // Positions 3 to 5 are the device fields, which may stay empty.
  for (std::size_t index : {0u, 1u, 2u, 6u}) {
    if (is_blank_unicode(*field(settings, index))) *field(settings, index) = field(defaults, index);
  }
  return settings;
}

Result<AppSettings> read_app_settings(const Json& value) {
  AppSettings out;
  if (value.is_object()) {
    // Types are checked before absence: an object with a numeric notes and no logLevel fails on
    // the type of notes.
    for (std::size_t i = 0; i < kAppSettingsFields.size(); ++i) {
      auto it = value.find(kAppSettingsFields[i]);
      if (it == value.end()) continue;
      if (!it->is_string()) return fail(invalid_type(*it, "a string"));
      *field(out, i) = it->get<std::string>();
    }
    for (std::size_t i = 0; i < kAppSettingsFields.size(); ++i) {
      if (!value.contains(kAppSettingsFields[i])) {
        return fail(fmt::format("missing field `{}`", kAppSettingsFields[i]));
      }
    }
    return out;
  }
  if (value.is_array()) {
    // Here too the type comes before the length: [1] fails on its type, ["a"] with "invalid length
    // 1".
    for (std::size_t i = 0; i < value.size() && i < kAppSettingsFields.size(); ++i) {
      if (!value[i].is_string()) {
        return fail(invalid_type(value[i], "a string"));
      }
      *field(out, i) = value[i].get<std::string>();
    }
    if (value.size() < kAppSettingsFields.size()) {
      return fail(fmt::format("invalid length {}, expected struct AppSettings with 7 elements",
                              value.size()));
    }
    if (value.size() > kAppSettingsFields.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    return out;
  }
  return fail(invalid_type(value, "struct AppSettings"));
}

OrderedJson to_json(const AppSettings& settings) {
  OrderedJson j = OrderedJson::object();
  for (std::size_t i = 0; i < kAppSettingsFields.size(); ++i) {
    j[std::string(kAppSettingsFields[i])] = field(settings, i);
  }
  return j;
}

std::string to_settings_file_text(const AppSettings& settings) {
  // ordered_json's indented dump gives exactly the file form: two-space indent, ": " after keys,
  // no trailing line feed, UTF-8 unescaped. Throws on invalid UTF-8.
  return to_json(settings).dump(2, ' ', false, nlohmann::detail::error_handler_t::strict);
}

}  // namespace kestrel
