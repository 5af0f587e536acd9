// JSON types. Records with a declared field order are written with `OrderedJson`; objects built at
// run time (events, service payloads) use `Json`, whose keys come out in ascending order.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text. Only the quotation mark, the backslash and control characters below U+0020 are
// escaped; everything else is written as UTF-8. Throws nlohmann::json::type_error on invalid UTF-8.
template <class J>
std::string to_compact_json(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
}

// The kind of a JSON value as argument and record errors name it ("a string", "null", ...).
std::string json_kind(const Json& value);
std::string json_kind(const OrderedJson& value);

// "invalid type: {kind}, expected {expected}", the reading message for a value of the wrong kind.
std::string invalid_type(const Json& found, std::string_view expected);

}  // namespace kestrel
