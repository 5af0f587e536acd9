/*
 * Converts between bytes and padded base64 text, three bytes to four characters through a 24-bit
 * group held in a `std::uint32_t`. The encoder and decoder mirror each other: unused low bits are
 * written as zero and required to be zero on the way back, so a byte string has just one accepted
 * text.
 */
#include "platform/secret/base64.h"

#include <array>

namespace kestrel::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Answers -1 for '=' too, so padding anywhere but in the final slots is refused like a foreign
// character.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) group |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < size) group |= data[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The length check above leaves at least four characters here, so `size() - 2` cannot wrap.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    for (std::size_t j = 0; j < 4; ++j) {
      bool pad_slot = last && j >= 4 - padding;
      v[j] = pad_slot ? 0 : sextet(text[i + j]);
      if (v[j] < 0) return std::nullopt;
    }
    std::uint32_t group = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                          (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (last && padding == 2) {
      // "TQ==" gives the group 0x4D0000 and decodes to 0x4D; "TR==" gives 0x4D1000 and is refused,
      // since its extra bits would be lost silently.
      if ((group & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (last && padding == 1) {
      if ((group & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

}  // namespace kestrel::platform
