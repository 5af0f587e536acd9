/*
 * Pins the bytes that the render conversion makes from PCM chunks, and the error texts it gives
 * for input it refuses. The tests pack samples into bytes, convert them to a format built by one
 * of two small helpers, then unpack the result and compare it with values worked out by hand or
 * with a second, plainer implementation. 16-bit input counts as 24 kHz mono, while float input
 * comes with its own source rate. No device is involved and the tests share no state, so their
 * order does not matter.
 */
#include "audio/playback/render_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "virtual_audio.h"

namespace kestrel {
namespace {

using testing::f32_bytes;
using testing::f32_samples;
using testing::s16_bytes;
using testing::s16_samples;

// A frame takes 4 bytes per channel. The last field is false just for 24 kHz mono, the layout in
// which s16 chunks arrive, and true for other rates or channel counts.
RenderFormat float_format(std::uint32_t rate, std::uint16_t channels) {
  return RenderFormat{rate,   channels, 32,   static_cast<std::uint16_t>(4 * channels),
                      0xFFFE, true,     true, rate != 24000 || channels != 1};
}
RenderFormat int_format(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  return RenderFormat{rate, channels, bits, static_cast<std::uint16_t>(bits / 8 * channels),
                      1,    false,    true, rate != 24000 || channels != 1};
}

// Every frame's first channel, after checking that all channels of a frame agree.
std::vector<double> frame_values(const std::vector<std::uint8_t>& bytes, const RenderFormat& f) {
  std::vector<double> values;
  std::vector<double> all;
  if (f.is_float) {
    for (float v : f32_samples(bytes)) all.push_back(v);
  } else {
    EXPECT_EQ(f.bits_per_sample, 16);
    for (std::int16_t v : s16_samples(bytes)) all.push_back(v);
  }
  for (std::size_t i = 0; i < all.size(); i += f.channels) {
    for (std::size_t c = 1; c < f.channels; ++c) EXPECT_EQ(all[i + c], all[i]);
    values.push_back(all[i]);
  }
  return values;
}

TEST(RenderConversion, S16Vectors) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> chunk;
    RenderFormat format;
    std::vector<double> frames;
    std::size_t bytes;
  } cases[] = {
      {"48 kHz stereo float",
       {0, 1000},
       float_format(48000, 2),
       {0.0, 0.0152587890625, 0.030517578125, 0.030517578125},
       32},
      {"44.1 kHz stereo s16", {0, 1000}, int_format(44100, 2, 16), {0, 544, 1000, 1000}, 16},
      {"16 kHz mono s16", {0, 1000, -1000}, int_format(16000, 1, 16), {0, 0}, 4},
      {"full scale to float",
       {-32768, 32767},
       float_format(24000, 1),
       {-1.0, 32767.0 / 32768.0},
       8},
  };
  for (const auto& c : cases) {
    auto out = convert_s16_for_render(s16_bytes(c.chunk), c.format);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    EXPECT_EQ(out->size(), c.bytes) << c.name;
    EXPECT_EQ(frame_values(*out, c.format), c.frames) << c.name;
  }
}

// The conversion as written out plainly: a division per frame and the library's rounding.
std::vector<std::int16_t> reference_s16(const std::vector<std::int16_t>& x, std::uint32_t rate) {
  const std::uint64_t n = x.size();
  // Adding 23999 before the division rounds up, so a partly filled last frame is still produced.
  // The chunk must not be empty, since n - 1 below would wrap around.
  const std::uint64_t frames = (n * rate + 23999) / 24000;
  std::vector<std::int16_t> out;
  for (std::uint64_t p = 0; p < frames; ++p) {
    if (rate == 24000) {
      out.push_back(x[std::min(p, n - 1)]);
      continue;
    }
    // Output frame p lies at input position p * 24000 / rate: q is the whole part and r / rate the
    // fraction. Integer arithmetic keeps the position exact however long the chunk is. Past the
    // end, both neighbours become the last sample.
    std::uint64_t q = p * 24000 / rate, r = p * 24000 % rate;
    float a = x[std::min(q, n - 1)], b = x[std::min(q + 1, n - 1)];
    float f = static_cast<float>(r) / static_cast<float>(rate);
    float v = std::round((b - a) * f + a);
    out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f)));
  }
  return out;
}

TEST(RenderConversion, MatchesThePlainFormulaAtEveryRate) {
  std::vector<std::int16_t> chunk(2400);
  // A fixed seed with wrapping 32-bit arithmetic gives the same noise on each run, so a mismatch
  // can be reproduced.
  std::uint32_t seed = 12345;
  for (auto& sample : chunk) {
    seed = seed * 1103515245 + 12345;
    sample = static_cast<std::int16_t>(seed >> 16);
  }
  // Neighbours at opposite ends of the range give the largest step that interpolation can meet;
  // their difference, 65535, does not fit in 16 bits.
  chunk[7] = 32767;
  chunk[8] = -32768;
  // 7919 shares no factor with 24000, so the fractions take far longer to repeat than at the
  // common audio rates.
  for (std::uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 88200u,
                             96000u, 192000u, 7919u}) {
    auto out = convert_s16_for_render(s16_bytes(chunk), int_format(rate, 1, 16));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(s16_samples(*out), reference_s16(chunk, rate)) << rate;
  }
}

TEST(RenderConversion, SameRateMonoS16IsUnchanged) {
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < 999; ++i) chunk.push_back(static_cast<std::uint8_t>(i * 31 + 7));
  // Becomes the high byte of the last sample and makes it negative, 0x80E1. The count is now 1000
  // bytes, an even number as s16 input requires.
  chunk.push_back(0x80);
  auto out = convert_s16_for_render(chunk, int_format(24000, 1, 16));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, chunk);
}

TEST(RenderConversion, F32Vectors) {
  auto to_s16 = convert_f32_for_render(f32_bytes({0.5f, -1.5f}), 24000, int_format(48000, 1, 16));
  ASSERT_TRUE(to_s16.ok());
  // Interpolation comes before clamping: halfway from 0.5 to -1.5 is -0.5, whereas clamping first
  // would give -0.25. The scale is 32767 and halves round away from zero, so 0.5 becomes 16383.5
  // and then 16384, and -1.0 becomes -32767, not -32768.
  EXPECT_EQ(s16_samples(*to_s16), (std::vector<std::int16_t>{16384, -16384, -32767, -32767}));

  auto to_float = convert_f32_for_render(f32_bytes({0.5f, -1.5f}), 24000, float_format(48000, 1));
  ASSERT_TRUE(to_float.ok());
  EXPECT_EQ(f32_samples(*to_float), (std::vector<float>{0.5f, -0.5f, -1.0f, -1.0f}));

  // A source at another rate: 16 kHz to 48 kHz triples every sample with interpolation.
  auto from_16k = convert_f32_for_render(f32_bytes({0.0f, 0.3f}), 16000, float_format(48000, 2));
  ASSERT_TRUE(from_16k.ok());
  auto values = frame_values(*from_16k, float_format(48000, 2));
  ASSERT_EQ(values.size(), 6u);
  // Output frames lie a third of an input sample apart, so frame 1 is a third of the way from 0 to
  // 0.3. Frame 3 lands on the second sample, which is then held through frame 5.
  EXPECT_FLOAT_EQ(values[1], 0.1f);
  EXPECT_FLOAT_EQ(values[3], 0.3f);
  EXPECT_FLOAT_EQ(values[5], 0.3f);
}

TEST(RenderConversion, IntegerSampleWidths) {
  struct Case {
    std::int16_t value;
    std::uint16_t bits;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {1000, 16, {0xE8, 0x03}},
      {1000, 24, {0x00, 0xE8, 0x03}},
      {1000, 32, {0x00, 0x00, 0xE8, 0x03}},
      {-1, 16, {0xFF, 0xFF}},
      {-1, 24, {0x00, 0xFF, 0xFF}},
      {-1, 32, {0x00, 0x00, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(push_render_sample(out, c.value, c.bits).ok());
    EXPECT_EQ(out, c.bytes) << c.value << " at " << c.bits;
    auto chunk = convert_s16_for_render(s16_bytes({c.value}), int_format(24000, 1, c.bits));
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(*chunk, c.bytes);
  }
  std::vector<std::uint8_t> out;
  auto eight = push_render_sample(out, 1, 8);
  ASSERT_FALSE(eight.ok());
  EXPECT_EQ(eight.error(), "DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|pcm bits_per_sample=8");
  // A refused width must leave the buffer untouched, so a caller never finds half a sample in it.
  EXPECT_TRUE(out.empty());
}

TEST(RenderConversion, RefusesBadChunksAndFormats) {
  const auto pcm = s16_bytes({1, 2});
  const auto f32 = f32_bytes({0.1f});
  RenderFormat no_channels = float_format(48000, 2);
  no_channels.channels = 0;
  RenderFormat float64 = float_format(48000, 2);
  float64.bits_per_sample = 64;
  struct Case {
    const char* name;
    Result<std::vector<std::uint8_t>> result;
    std::string error;
  } cases[] = {
      {"s16 empty", convert_s16_for_render({}, float_format(48000, 2)),
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm must not be empty"},
      {"s16 odd", convert_s16_for_render(std::span(pcm).first(3), float_format(48000, 2)),
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_s16le bytes must be aligned"},
      {"s16 no channels", convert_s16_for_render(pcm, no_channels),
       "DOWNLINK_PLAYBACK_FORMAT_INVALID|empty render format"},
      {"s16 float64", convert_s16_for_render(pcm, float64),
       "DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|float render format must be f32"},
      {"s16 8-bit", convert_s16_for_render(pcm, int_format(48000, 2, 8)),
       "DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|pcm bits_per_sample=8"},
      {"f32 empty", convert_f32_for_render({}, 24000, float_format(48000, 2)),
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm must not be empty"},
      {"f32 unaligned",
       convert_f32_for_render(std::span(f32).first(3), 24000, float_format(48000, 2)),
       "DOWNLINK_PLAYBACK_AUDIO_INVALID|pcm_f32le bytes must be 4-byte aligned"},
      {"f32 no source rate", convert_f32_for_render(f32, 0, float_format(48000, 2)),
       "DOWNLINK_PLAYBACK_FORMAT_INVALID|empty render format"},
      {"f32 no channels", convert_f32_for_render(f32, 24000, no_channels),
       "DOWNLINK_PLAYBACK_FORMAT_INVALID|empty render format"},
      {"f32 float64", convert_f32_for_render(f32, 24000, float64),
       "DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|float render format must be f32"},
      {"f32 8-bit", convert_f32_for_render(f32, 24000, int_format(48000, 2, 8)),
       "DOWNLINK_PLAYBACK_FORMAT_UNSUPPORTED|pcm bits_per_sample=8"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error(), c.error) << c.name;
  }
  auto frame = render_frame_size(no_channels);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), "DOWNLINK_PLAYBACK_FORMAT_INVALID|empty render format");
  // 24 bits are 3 bytes, times 2 channels.
  EXPECT_EQ(*render_frame_size(int_format(48000, 2, 24)), 6u);
}

}  // namespace
}  // namespace kestrel
