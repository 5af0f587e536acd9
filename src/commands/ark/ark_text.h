// Text rules of the translation command: how the page's texts are normalised before they are
// checked or sent, and how a value is made safe for a one-line log entry.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// Split at Unicode white space and join the non-empty pieces with one blank: both ends trimmed,
// every inner run (tabs and line ends included) one blank.
std::string normalize_text(std::string_view text);

// Trimmed, then each carriage return and each line feed replaced by a blank, so that a value can
// never start a new log line.
std::string sanitize_log_value(std::string_view value);

// The longest start of `text` that is at most `max_bytes` long and does not split a UTF-8
// sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The number of Unicode scalar values (invalid bytes count one each).
std::size_t count_characters(std::string_view text);

}  // namespace kestrel
