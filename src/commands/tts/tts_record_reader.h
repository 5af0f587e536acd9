// Strict reading of one record with a declared field order: an object whose keys are all known
// (missing optional keys and null read as absent), or an array with exactly one element per field.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel::tts_reading {

template <std::size_t N>
using Fields = std::array<const Json*, N>;

// The values in declared order (nullptr for a missing key), or the reading error.
template <std::size_t N>
Result<Fields<N>> fields_of(const Json& value, std::string_view record,
                            const std::array<std::string_view, N>& names) {
  Fields<N> fields{};
  if (value.is_array()) {
    if (value.size() != N) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " +
                  std::string(record) + " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
    return fields;
  }
  if (!value.is_object()) {
    return fail("invalid type: " + json_kind(value) + ", expected struct " + std::string(record));
  }
  for (const auto& [key, member] : value.items()) {
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) return fail("unknown field `" + key + "` in struct " + std::string(record));
    fields[i] = &member;
  }
  return fields;
}

Result<std::string> required_text(const Json* value, std::string_view field);
Result<std::optional<std::string>> optional_text(const Json* value, std::string_view field);
Result<std::int64_t> required_i64(const Json* value, std::string_view field);
Result<bool> required_bool(const Json* value, std::string_view field);
// A nested record, read by its own reader.
template <class Reader>
auto required_record(const Json* value, std::string_view field, Reader read)
    -> decltype(read(*value)) {
  if (!value) return fail("missing field `" + std::string(field) + "`");
  auto record = read(*value);
  if (!record) return fail("field `" + std::string(field) + "`: " + record.error());
  return record;
}

template <class T>
Status take(T& target, Result<T> read) {
  if (!read) return std::move(read).take_error();
  target = std::move(*read);
  return {};
}

// The first failing step's error, or success.
Status first_failure(std::initializer_list<Status> steps);

}  // namespace kestrel::tts_reading
