/*
 * Reduces raw audio bytes to levels, a hexadecimal prefix and a format guess, keeping nothing
 * between calls. Both sample formats end up on the 16-bit scale, so their figures compare:
 * integers are used as they are and floats are multiplied by 32767. Incomplete samples at the end
 * are left out of the levels.
 */
#include "commands/ast/ast2_speech_diagnostics.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kestrel {
namespace {

// The low byte comes first: bytes 00 80 make 0x8000, which is -32768. Nothing checks the range, so
// i must stay below data.size() / 2.
std::int16_t s16_at(std::span<const std::uint8_t> data, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i]) |
                                   (static_cast<std::uint16_t>(data[2 * i + 1]) << 8));
}

float f32_at(std::span<const std::uint8_t> data, std::size_t i) {
  float v = 0;
  // Copying the bytes avoids an unaligned read, but takes them in the machine's own order, which
  // matches the data on a little-endian machine.
  std::memcpy(&v, data.data() + 4 * i, 4);
  return v;
}

// Rounds half away from zero into a signed 32-bit level: NaN gives 0, anything beyond the range
// the largest value.
std::int32_t level_of(float x) {
  // Full scale is not a ceiling: 0.5 gives 16383.5 and so 16384, while 2.0 gives 65534.
  float scaled = std::fabs(x) * 32767.0f;
  if (std::isnan(scaled)) return 0;
  float rounded = std::round(scaled);
  // As a float this constant is 2147483648, one more than the type holds, so equality has to be
  // caught before the cast too.
  if (rounded >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::uint32_t clamp_rms(double value) {
  // Written as a negation so that NaN, which fails every ordered comparison, also gives 0.
  if (!(value >= 0)) return 0;
  double rounded = std::round(value);
  if (rounded > 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// Sign changes between consecutive non-zero samples; zeros (and NaN) keep the previous sign.
class ZeroCrossings {
 public:
  void add(int sign) {
    if (sign == 0) return;
    // The samples 5, 0, -3, -2, 4 count as two changes: 5 to -3 across the zero, and -2 to 4.
    if (last_ != 0 && sign != last_) ++count_;
    last_ = sign;
  }
  std::uint64_t count() const { return count_; }

 private:
  int last_ = 0;
  std::uint64_t count_ = 0;
};

bool starts_with(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::uint16_t peak_sample_level(std::span<const std::uint8_t> pcm) {
  std::uint16_t peak = 0;
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    int v = s16_at(pcm, i);
    int level = v == std::numeric_limits<std::int16_t>::min() ? 32767 : std::abs(v);
    if (level > peak) peak = static_cast<std::uint16_t>(level);
  }
  return peak;
}

PcmLevelStats pcm_level_stats(std::span<const std::uint8_t> data,
                              std::string_view expected_format) {
  PcmLevelStats stats;
  ZeroCrossings crossings;
  double sum_squares = 0;
  if (expected_format == "pcm_f32le") {
    const std::size_t n = data.size() / 4;
    if (n == 0) return stats;
    for (std::size_t i = 0; i < n; ++i) {
      float x = f32_at(data, i);
      stats.peak = std::max(stats.peak, level_of(x));
      // One NaN sample turns the whole sum into NaN and the rms into 0, while the peak and the
      // crossings still describe the other samples.
      sum_squares += static_cast<double>(x) * static_cast<double>(x);
      crossings.add(std::isnan(x) ? 0 : (x > 0) - (x < 0));
    }
    // Samples 0.5 and -0.5 have a mean square of 0.25 and a root of 0.5, which gives an rms of
    // 16384.
    stats.rms = clamp_rms(32767.0 * std::sqrt(sum_squares / static_cast<double>(n)));
  } else {
    const std::size_t n = data.size() / 2;
    if (n == 0) return stats;
    for (std::size_t i = 0; i < n; ++i) {
      int v = s16_at(data, i);
      sum_squares += static_cast<double>(v) * v;
      crossings.add((v > 0) - (v < 0));
    }
    stats.peak = peak_sample_level(data);
    stats.rms = clamp_rms(std::sqrt(sum_squares / static_cast<double>(n)));
  }
  stats.zero_crossings = crossings.count();
  return stats;
}

std::string head_hex(std::span<const std::uint8_t> data, std::size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < data.size() && i < count; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sniff_audio_format(std::span<const std::uint8_t> data, std::string_view expected) {
  // Container signatures win over the expected format. Raw PCM has no signature, so it is accepted
  // on length alone: 6 bytes pass as pcm_s16le but are "unknown" when pcm_f32le is expected.
  if (starts_with(data, "OggS")) return "ogg_opus";
  if (starts_with(data, "RIFF")) return "wav";
  if (starts_with(data, "ID3")) return "mp3";
  if (data.empty()) return "empty";
  if (expected == "pcm_f32le") return data.size() % 4 == 0 ? "pcm_f32le" : "unknown";
  if (expected == "pcm_s16le") return data.size() % 2 == 0 ? "pcm_s16le" : "unknown";
  return "unknown";
}

}  // namespace kestrel
