// Reading a command's named arguments. A missing key or a value of the wrong JSON type is an
// argument error that names the command and the key; string values are never echoed, since an API
// key may stand there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/event_channel.h"
#include "lib/json.h"
#include "lib/result.h"

namespace kestrel {

// Turns the page's channel token (what a page `Channel` object becomes on the wire) into a native
// channel; fails with a detail when the value is no channel of the calling page.
using ChannelResolver = std::function<Result<EventChannelPtr>(const Json& token)>;

class CommandArgs {
 public:
  CommandArgs(std::string command, Json args, ChannelResolver channels = {});

  const std::string& command() const { return command_; }
  const Json& raw() const { return args_; }

  Result<std::string> text(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  // An array of integers 0 to 255.
  Result<std::vector<std::uint8_t>> bytes(std::string_view key) const;
  // The value under `key`, present and not null, for a record reader to read by its own rules.
  Result<Json> value(std::string_view key) const;
  Result<EventChannelPtr> channel(std::string_view key) const;

  // The argument error for `key` with a detail from a record reader.
  Error error(std::string_view key, std::string_view detail) const;

 private:
  Result<const Json*> lookup(std::string_view key) const;

  std::string command_;
  Json args_;
  ChannelResolver channels_;
};

// Integer reading shared with the record readers: whole numbers only (no fraction, no exponent
// form that JSON parsed as floating point) within the target type's range.
Result<std::int64_t> json_to_i64(const Json& value);
Result<std::uint64_t> json_to_u64(const Json& value);
Result<std::uint32_t> json_to_u32(const Json& value);

}  // namespace kestrel
