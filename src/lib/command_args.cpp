#include "lib/command_args.h"

#include <limits>

namespace kestrel {

CommandArgs::CommandArgs(std::string command, Json args, ChannelResolver channels)
    : command_(std::move(command)), args_(std::move(args)), channels_(std::move(channels)) {}

Error CommandArgs::error(std::string_view key, std::string_view detail) const {
  return fail("invalid argument `" + std::string(key) + "` of command `" + command_ +
              "`: " + std::string(detail));
}

Result<const Json*> CommandArgs::lookup(std::string_view key) const {
  if (!args_.is_object()) return error(key, "arguments must be an object");
  auto it = args_.find(key);
  if (it == args_.end()) return error(key, "missing required key `" + std::string(key) + "`");
  return &*it;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::move(found).take_error();
  const Json& v = **found;
  if (!v.is_string()) return error(key, "invalid type: " + json_kind(v) + ", expected a string");
  return v.get<std::string>();
}

Result<std::int64_t> CommandArgs::i64(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::move(found).take_error();
  auto n = json_to_i64(**found);
  if (!n) return error(key, n.error());
  return n;
}

Result<std::vector<std::uint8_t>> CommandArgs::bytes(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::move(found).take_error();
  const Json& v = **found;
  if (!v.is_array()) return error(key, "invalid type: " + json_kind(v) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto n = json_to_u64(element);
    if (!n || *n > 255) {
      return error(key, n ? "invalid value: integer `" + std::to_string(*n) + "`, expected u8"
                          : n.error() + " (expected u8)");
    }
    out.push_back(static_cast<std::uint8_t>(*n));
  }
  return out;
}

Result<Json> CommandArgs::value(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::move(found).take_error();
  return **found;
}

Result<EventChannelPtr> CommandArgs::channel(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::move(found).take_error();
  if (!channels_) return error(key, "no event channel can be made here");
  auto ch = channels_(**found);
  if (!ch) return error(key, ch.error());
  return ch;
}

Result<std::int64_t> json_to_i64(const Json& value) {
  // nlohmann counts unsigned values as integers too: look at the unsigned kind first.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail("invalid type: " + json_kind(value) + ", expected i64");
}

Result<std::uint64_t> json_to_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0) return fail("invalid value: integer `" + std::to_string(i) + "`, expected u64");
    return static_cast<std::uint64_t>(i);
  }
  return fail("invalid type: " + json_kind(value) + ", expected u64");
}

Result<std::uint32_t> json_to_u32(const Json& value) {
  auto n = json_to_u64(value);
  if (!n) {
    if (value.is_number_integer()) {
      return fail("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                  "`, expected u32");
    }
    return fail("invalid type: " + json_kind(value) + ", expected u32");
  }
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return fail("invalid value: integer `" + std::to_string(*n) + "`, expected u32");
  }
  return static_cast<std::uint32_t>(*n);
}

}  // namespace kestrel
