// Standard base64 with padding. Decoding is strict, so that a damaged protected text is refused
// before it reaches the cipher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::platform {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
// Nothing for any character outside the alphabet, a length that is not a multiple of four,
// misplaced padding or non-zero padding bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kestrel::platform
