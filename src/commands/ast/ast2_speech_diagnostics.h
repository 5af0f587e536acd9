// What the session notes about audio: the peak of a captured chunk, and for the first chunk of
// each spoken sentence its levels, its first bytes and what kind of audio it looks like.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrel {

struct PcmLevelStats {
  std::uint64_t zero_crossings = 0;
  std::int32_t peak = 0;
  std::uint32_t rms = 0;
};

// Largest absolute 16-bit little-endian sample, -32768 counted as 32767; a trailing odd byte is
// ignored.
std::uint16_t peak_sample_level(std::span<const std::uint8_t> pcm);

// 32-bit floats on the 16-bit scale when `expected_format` is "pcm_f32le", else 16-bit samples.
PcmLevelStats pcm_level_stats(std::span<const std::uint8_t> data, std::string_view expected_format);

// Lower-case hexadecimal of the first min(size, count) bytes.
std::string head_hex(std::span<const std::uint8_t> data, std::size_t count);

// "ogg_opus", "wav", "mp3", "pcm_f32le", "pcm_s16le", "empty" or "unknown".
std::string sniff_audio_format(std::span<const std::uint8_t> data,
                               std::string_view expected_format);

}  // namespace kestrel
