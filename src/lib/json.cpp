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

}  // namespace kestrel
