// Turning a response body into text by the charset its Content-Type declares. Lossy by design: the
// service's error bodies are shown to the operator as they are, so a bad byte becomes U+FFFD
// instead of failing the read, and a label nobody knows reads as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// The charset parameter of a Content-Type value, unquoted and lower-cased; empty when none.
std::string content_type_charset(std::string_view content_type);

// `body` decoded by the charset of `content_type` (UTF-8 when it declares none or an unknown one),
// as valid UTF-8.
std::string decode_response_text(std::string_view body, std::string_view content_type);

}  // namespace kestrel
