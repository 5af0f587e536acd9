/*
 * Turns the page's JSON argument into a typed request in two passes. The first lines up one
 * pointer per known key in declared order, from an array or an object; the second reads the values
 * through those pointers, so both forms share the same type checks. An unknown key is reported in
 * the first pass, before a missing or mistyped field.
 */
#include "commands/ark/ark_command_request.h"

#include <algorithm>
#include <optional>

#include "lib/command_args.h"

namespace kestrel {
namespace {

// Positions in kArkCommandRequestFields; they must move with the keys if that list changes.
constexpr std::size_t kStartTime = 5;
constexpr std::size_t kEndTime = 6;

// The slots follow the order of kArkCommandRequestFields. The two times have a null slot, so
// read_field must handle them before it comes here.
std::string* text_slot(ArkStableSourceCommandRequest& r, std::size_t index) {
  std::string* slots[] = {&r.endpoint,   &r.endpointId,   &r.route,
                          &r.sourceText, &r.sourceOrigin, nullptr,
                          nullptr,       &r.utteranceKey, &r.targetLanguage};
  return slots[index];
}

Status read_field(ArkStableSourceCommandRequest& out, std::size_t index, const Json& v) {
  const std::string field(kArkCommandRequestFields[index]);
  if (index == kStartTime || index == kEndTime) {
    auto n = json_to_i64(v);
    if (!n) return fail("field `" + field + "`: " + n.error());
    (index == kStartTime ? out.startTime : out.endTime) = *n;
    return {};
  }
  if (!v.is_string()) {
    return fail("field `" + field + "`: invalid type: " + json_kind(v) + ", expected a string");
  }
  *text_slot(out, index) = v.get<std::string>();
  return {};
}

std::string expected_fields() {
  std::string text;
  for (auto name : kArkCommandRequestFields) {
    text += (text.empty() ? "`" : ", `") + std::string(name) + "`";
  }
  return text;
}

}  // namespace

Result<ArkStableSourceCommandRequest> read_ark_command_request(const Json& value) {
  constexpr std::size_t n = kArkCommandRequestFields.size();
  // Null marks a key that was not seen; the others point into `value`, so no member is copied
  // before its type is checked.
  std::array<const Json*, n> fields{};
  if (value.is_array()) {
    if (value.size() != n) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct ArkStableSourceCommandRequest with 9 elements");
    }
    for (std::size_t i = 0; i < n; ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      auto known = std::find(kArkCommandRequestFields.begin(), kArkCommandRequestFields.end(), key);
      if (known == kArkCommandRequestFields.end()) {
        return fail("unknown field `" + key + "`, expected one of " + expected_fields());
      }
      fields[static_cast<std::size_t>(known - kArkCommandRequestFields.begin())] = &member;
    }
  } else {
    return fail("invalid type: " + json_kind(value) +
                ", expected struct ArkStableSourceCommandRequest");
  }
  ArkStableSourceCommandRequest out;
  for (std::size_t i = 0; i < n; ++i) {
    // The first problem in declared order wins: without `route` the loop stops at i = 2, even if
    // `startTime` at 5 has the wrong type.
    if (!fields[i]) {
      return fail("missing field `" + std::string(kArkCommandRequestFields[i]) + "`");
    }
    if (auto read = read_field(out, i, *fields[i]); !read) return std::move(read).take_error();
  }
  return out;
}

}  // namespace kestrel
