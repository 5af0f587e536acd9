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

// The deepest nesting of arrays and objects accepted from a peer. Copying, comparing and writing a
// parsed value recurse once per level, so a tiny payload nested 200,000 deep would overflow the
// stack long after parsing succeeded.
inline constexpr int kMaxPeerJsonDepth = 512;

// Parses JSON that a service or another peer sent. Throws nlohmann::json::parse_error for text that
// is not JSON and for nesting deeper than kMaxPeerJsonDepth, so callers report both alike.
Json parse_peer_json(std::string_view text);

// The kind of a JSON value as argument and record errors name it ("a string", "null", ...).
std::string json_kind(const Json& value);
std::string json_kind(const OrderedJson& value);

// "invalid type: {kind}, expected {expected}", the reading message for a value of the wrong kind.
std::string invalid_type(const Json& found, std::string_view expected);

}  // namespace kestrel
