// Converting one 24 kHz mono chunk into an output endpoint's mix format. Each chunk is converted
// on its own; every output frame holds the same value in every channel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/result.h"

namespace kestrel {

struct RenderFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;
  std::uint16_t format_tag = 0;
  bool is_float = false;
  bool shared_mode = true;
  bool resample = false;  // sample_rate != 24000 or channels != 1
};

std::vector<std::int16_t> decode_s16le(std::span<const std::uint8_t> bytes);
std::vector<float> decode_f32le(std::span<const std::uint8_t> bytes);

// Writes one 16-bit value as a 16-, 24- or 32-bit little-endian integer sample.
Status push_render_sample(std::vector<std::uint8_t>& out, std::int16_t value,
                          std::uint16_t bits_per_sample);

Result<std::vector<std::uint8_t>> convert_s16_for_render(std::span<const std::uint8_t> chunk,
                                                         const RenderFormat& format);
Result<std::vector<std::uint8_t>> convert_f32_for_render(std::span<const std::uint8_t> chunk,
                                                         std::uint32_t source_sample_rate,
                                                         const RenderFormat& format);

// block_align, or the empty-format text when channels or block_align is 0.
Result<std::uint32_t> render_frame_size(const RenderFormat& format);

}  // namespace kestrel
