/*
 * Reads single values out of the pointers that fields_of collects, where nullptr means a missing
 * key. A required reader fails on a missing value, and a wrong type is reported under the field's
 * name.
 */
#include "commands/tts/tts_record_reader.h"

#include "lib/command_args.h"

namespace kestrel::tts_reading {

namespace {

Error field_error(std::string_view field, const std::string& detail) {
  return fail("field `" + std::string(field) + "`: " + detail);
}

}  // namespace

Result<std::string> required_text(const Json* value, std::string_view field) {
  if (!value) return fail("missing field `" + std::string(field) + "`");
  if (!value->is_string()) {
    return field_error(field, "invalid type: " + json_kind(*value) + ", expected a string");
  }
  return value->get<std::string>();
}

// A missing key and an explicit null both succeed with an empty optional; an empty string stays a
// present value.
Result<std::optional<std::string>> optional_text(const Json* value, std::string_view field) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return field_error(field, "invalid type: " + json_kind(*value) + ", expected a string");
  }
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::int64_t> required_i64(const Json* value, std::string_view field) {
  if (!value) return fail("missing field `" + std::string(field) + "`");
  auto n = json_to_i64(*value);
  if (!n) return field_error(field, n.error());
  return n;
}

Result<bool> required_bool(const Json* value, std::string_view field) {
  if (!value) return fail("missing field `" + std::string(field) + "`");
  if (!value->is_boolean()) {
    return field_error(field, "invalid type: " + json_kind(*value) + ", expected a boolean");
  }
  return value->get<bool>();
}

// The list is already fully evaluated when this runs, so it stops no step; it only picks the
// earliest error in list order, which is why callers list steps in declared field order.
Status first_failure(std::initializer_list<Status> steps) {
  for (const Status& step : steps) {
    if (!step) return fail(step.error());
  }
  return {};
}

}  // namespace kestrel::tts_reading
