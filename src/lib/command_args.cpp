/*
 * Turns a command's JSON arguments into typed values or error texts. Each reader first goes
 * through lookup, then checks the JSON kind, and wraps any complaint with error so that it names
 * the key and the command. The free integer functions know neither, so they return bare details
 * that the readers wrap.
 */
#include "lib/command_args.h"

#include <fmt/format.h>

#include <limits>

namespace kestrel {

CommandArgs::CommandArgs(std::string command, Json args, ChannelResolver channels)
    : command_(std::move(command)), args_(std::move(args)), channels_(std::move(channels)) {}

Error CommandArgs::error(std::string_view key, std::string_view detail) const {
  return fail(fmt::format("invalid argument `{}` of command `{}`: {}", key, command_, detail));
}

// The pointer refers into args_, so it must not outlive this object. Callers dereference twice:
// once for the Result, once for the pointer.
Result<const Json*> CommandArgs::lookup(std::string_view key) const {
  // Checked first so that an array or null is reported as such and not as a missing key.
  if (!args_.is_object()) return error(key, "arguments must be an object");
  auto it = args_.find(key);
  if (it == args_.end()) return error(key, fmt::format("missing required key `{}`", key));
  return &*it;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::move(found).take_error();
  const Json& v = **found;
  if (!v.is_string()) return error(key, invalid_type(v, "a string"));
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
  if (!v.is_array()) return error(key, invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    // Elements are widened to 64 bits before the range check, so 256 is refused instead of
    // wrapping to 0. One bad element fails the whole call; an empty array gives an empty vector.
    auto n = json_to_u64(element);
    if (!n || *n > 255) {
      return error(key, n ? fmt::format("invalid value: integer `{}`, expected u8", *n)
                          : fmt::format("{} (expected u8)", n.error()));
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
  // The resolver is optional in the constructor, and calling an empty std::function would throw.
  if (!channels_) return error(key, "no event channel can be made here");
  auto ch = channels_(**found);
  if (!ch) return error(key, ch.error());
  return ch;
}

Result<std::int64_t> json_to_i64(const Json& value) {
  // nlohmann counts unsigned values as integers too: look at the unsigned kind first.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // Without this check 9223372036854775808, one above the int64 maximum, would turn negative in
    // the cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail(invalid_type(value, "i64"));
}

Result<std::uint64_t> json_to_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Reached only by signed values: 7 held as signed passes, -7 is refused.
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64", i));
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type(value, "u64"));
}

Result<std::uint32_t> json_to_u32(const Json& value) {
  auto n = json_to_u64(value);
  if (!n) {
    // An integer that failed the u64 reading is negative. It is reported again here so that -5
    // reads "expected u32" and not "expected u64".
    if (value.is_number_integer()) {
      return fail(
          fmt::format("invalid value: integer `{}`, expected u32", value.get<std::int64_t>()));
    }
    return fail(invalid_type(value, "u32"));
  }
  // 4294967295 is the largest value accepted; 4294967296 would be cut to 0 by the cast.
  if (*n > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("invalid value: integer `{}`, expected u32", *n));
  }
  return static_cast<std::uint32_t>(*n);
}

}  // namespace kestrel
