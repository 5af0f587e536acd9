#include "lib/json.h"

#include <fmt/format.h>

namespace kestrel {
namespace {
template <class J>
std::string kind_of(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // Never echo a string value: an API key may stand there.
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}
}  // namespace

std::string json_kind(const Json& value) { return kind_of(value); }
std::string json_kind(const OrderedJson& value) { return kind_of(value); }

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(found), expected);
}

Json parse_peer_json(std::string_view text) {
  // One pass over the text before the parser builds anything: depth counts brackets outside
  // strings, so a string holding "[[[[" costs nothing and a deep document fails before allocation.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxPeerJsonDepth) {
        throw Json::parse_error::create(
            101, i + 1, fmt::format("nesting deeper than {} levels", kMaxPeerJsonDepth), nullptr);
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Json::parse(text);
}

}  // namespace kestrel
