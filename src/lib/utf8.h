// Small UTF-8 helpers for texts that cross the bridge, files and logs.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::utf8 {

bool is_valid(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD, for any text a peer sent (reason phrases,
// close reasons, error messages, bodies) before it reaches an event, a log line or an error.
std::string make_valid(std::string_view text);

// Decodes the sequence at `i` and advances past it; returns -1 (and advances by one byte) for an
// invalid sequence.
long next_code_point(std::string_view text, std::size_t& i);

void append(long code_point, std::string& out);

// Unicode White_Space.
bool is_space(long code_point);

// Unicode lower and upper case, one code point at a time through the C library's UTF-8 tables
// (capital I with dot above lowers to "i" and a combining dot). Invalid sequences pass unchanged.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

}  // namespace kestrel::utf8
