// Small UTF-8 helpers for texts that cross the bridge, files and logs.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::utf8 {

bool is_valid(std::string_view text);

// Decodes the sequence at `i` and advances past it; returns -1 (and advances by one byte) for an
// invalid sequence.
long next_code_point(std::string_view text, std::size_t& i);

void append(long code_point, std::string& out);

// Unicode White_Space.
bool is_space(long code_point);

// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

}  // namespace kestrel::utf8
