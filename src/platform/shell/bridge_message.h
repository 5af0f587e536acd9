// The command bridge's wire form. The page posts one JSON text per call,
// {"name": "...", "args": {...}, "page": "<page token>"}, and receives one JSON text back,
// {"ok": true, "value": <answer>} or {"ok": false, "error": "<error text>"}, which the page-side
// script turns into a resolved value or a rejection with the plain error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace kestrel::platform {

struct BridgeCall {
  std::string name;
  Json args;         // an empty object when the page sent none
  std::string page;  // the sending document's token; channel events go back to it alone
};

// Reads one posted message; the error text ("HOST_MESSAGE_INVALID|...") never echoes the message.
Result<BridgeCall> parse_bridge_call(std::string_view text);

// The reply text for one answer. A success payload must be one JSON text; one that is not is
// answered as a failure naming the command, so the page's promise still settles with a text.
std::string bridge_reply(std::string_view command, bool ok, std::string_view payload);

// The argument value a page `Channel` becomes when serialised: {"$kestrelChannel": <id>}.
inline constexpr const char* kChannelTokenKey = "$kestrelChannel";

// The channel id in a token; fails with a detail for an argument error when the value is no token.
Result<std::uint64_t> channel_id_of(const Json& token);

}  // namespace kestrel::platform
