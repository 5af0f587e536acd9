/*
 * Follows captured audio through its three stages: accepting a device's mix format, converting
 * packets to 16 kHz mono 16-bit samples, and cutting those into chunks of fixed length. The
 * converter and the chunker both carry state from one call to the next, so several tests feed them
 * pieces of awkward size and compare the result with the unbroken stream. Expected errors are
 * compared as full text, code and message together.
 */
#include "audio/capture/capture_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "virtual_audio.h"

namespace kestrel {
namespace {

using testing::f32_bytes;
using testing::s16_bytes;
using testing::s16_samples;

// Tags 1 and 3 settle integer or float by themselves, while 0xFFFE leaves it to the sub-format.
// Passing this check does not mean the format can be converted: 24-bit integer is accepted here
// and refused by CaptureConverter below.
TEST(CaptureMixFormat, ReducesOrRefusesByTag) {
  struct Case {
    std::optional<audio::MixFormat> format;
    std::string microphone;  // the SourceFormat as text, or the error
    std::string loopback;
  };
  // The block size is bits / 4 because there are two channels: 16 bits give 4 bytes a frame, 24
  // give 6 and 32 give 8.
  auto with = [](std::uint16_t tag, audio::SubFormat sub, std::uint16_t bits) {
    return audio::MixFormat{tag, 2, 48000, bits, static_cast<std::uint16_t>(bits / 4), sub};
  };
  const Case cases[] = {
      {std::nullopt, "UPLINK_MICROPHONE_MIX_FORMAT_FAILED|null format",
       "DOWNLINK_LOOPBACK_MIX_FORMAT_FAILED|null format"},
      {with(1, audio::SubFormat::none, 16), "48000/2/16/int", "48000/2/16/int"},
      {with(3, audio::SubFormat::none, 32), "48000/2/32/float", "48000/2/32/float"},
      {with(0xFFFE, audio::SubFormat::ieee_float, 32), "48000/2/32/float", "48000/2/32/float"},
      {with(0xFFFE, audio::SubFormat::pcm, 24), "48000/2/24/int", "48000/2/24/int"},
      {with(0xFFFE, audio::SubFormat::other, 32),
       "ASR_AUDIO_INVALID|unsupported microphone extensible format",
       "ASR_AUDIO_INVALID|unsupported loopback extensible format"},
      {with(2, audio::SubFormat::none, 16), "ASR_AUDIO_INVALID|unsupported microphone wave format",
       "ASR_AUDIO_INVALID|unsupported loopback wave format"},
  };
  // Flattens success and failure into one string, so a table row can hold either in the same
  // field.
  auto text = [](const Result<SourceFormat>& r) {
    if (!r) return r.error();
    return std::to_string(r->sample_rate) + "/" + std::to_string(r->channels) + "/" +
           std::to_string(r->bits_per_sample) + "/" + (r->is_float ? "float" : "int");
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(check_capture_mix_format(CaptureKind::microphone, c.format)), c.microphone);
    EXPECT_EQ(text(check_capture_mix_format(CaptureKind::loopback, c.format)), c.loopback);
  }
}

// Positive floats scale by 32767 and negative ones by 32768, then the fraction is cut: 0.5 gives
// 16383.5 and so 16383, while -0.5 gives exactly -16384. Values beyond 1 are clamped first. Stereo
// is averaged before scaling, so 0.5 and 0.0 become 0.25 and then 8191. From 48 kHz the positions
// are 0, 3, 6 and so on, which is why the 0.9 frames never show.
TEST(CapturePcmConversion, Vectors) {
  const SourceFormat mono16{16000, 1, 16, false};
  const SourceFormat stereo_f32_48k{48000, 2, 32, true};
  const SourceFormat mono_f32_16k{16000, 1, 32, true};
  struct Case {
    const char* name;
    SourceFormat format;
    std::vector<std::uint8_t> packet;
    std::vector<std::int16_t> expected;
  } cases[] = {
      {"s16 extremes pass unchanged", mono16, s16_bytes({-32768, 0, 32767}), {-32768, 0, 32767}},
      {"float scaling is asymmetric and truncated",
       mono_f32_16k,
       f32_bytes({0.5f, -0.5f, 1.5f, -1.5f}),
       {16383, -16384, 32767, -32768}},
      {"stereo frames average",
       SourceFormat{16000, 2, 32, true},
       f32_bytes({-1.0f, 1.0f, 0.5f, 0.0f}),
       {0, 8191}},
      {"one 48 kHz frame still yields a sample", stereo_f32_48k, f32_bytes({0.25f, 0.25f}), {8191}},
      {"48 kHz takes every third frame",
       SourceFormat{48000, 1, 32, true},
       f32_bytes({0.0f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f}),
       {0, 16383}},
      {"incomplete frame ignored", mono16, {0x00, 0x80, 0x7F}, {-32768}},
      {"empty packet", mono16, {}, {}},
      {"not a number becomes 0", mono_f32_16k, f32_bytes({std::nanf("")}), {0}},
  };
  for (const auto& c : cases) {
    // A new converter for each row, since one that had already seen a packet would carry its
    // position into the next.
    auto out = CaptureConverter(c.format).convert(c.packet);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error();
    EXPECT_EQ(s16_samples(*out), c.expected) << c.name;
  }
}

TEST(CapturePcmConversion, InterpolatesBetweenNeighbours) {
  // 24 kHz to 16 kHz: output j sits at 1.5 j input frames; the fourth would sit between frame 4
  // and a frame not yet delivered.
  auto out = CaptureConverter(SourceFormat{24000, 1, 32, true})
                 .convert(f32_bytes({0.0f, 0.2f, 0.4f, 0.6f}));
  ASSERT_TRUE(out.ok());
  auto samples = s16_samples(*out);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0], 0);
  // Written as the same float arithmetic, weights included, so that the truncated result agrees to
  // the last unit; the value is about 0.3 x 32767, or 9830.
  EXPECT_EQ(samples[1], static_cast<std::int16_t>((0.5f * 0.4f + 0.5f * 0.2f) * 32767.0f));
  EXPECT_EQ(samples[2], static_cast<std::int16_t>(0.6f * 32767.0f));
}

// The first packet of a run: every sample whose position lies on a delivered frame, or between two
// delivered frames.
TEST(CapturePcmConversion, OutputLengths) {
  // The count is the last frame's index divided by the step, rounded down, plus one. At 44.1 kHz
  // the step is 2.75625 frames, so 441 frames end at 440 / 2.75625 = 159.6 and give 160 samples,
  // or 320 bytes; 448 frames reach 162.2 and give 163 samples, or 326 bytes. At 8 kHz the step is
  // 0.5, so 80 frames give 159 samples.
  struct Case {
    SourceFormat format;
    std::size_t frames;
    std::size_t bytes;
  } cases[] = {
      {{48000, 2, 32, true}, 480, 320},  {{44100, 1, 16, false}, 441, 320},
      {{44100, 1, 16, false}, 448, 326}, {{48000, 1, 16, false}, 1, 2},
      {{8000, 1, 16, false}, 80, 318},
  };
  for (const auto& c : cases) {
    std::size_t frame_bytes = c.format.bits_per_sample / 8 * c.format.channels;
    std::vector<std::uint8_t> packet(c.frames * frame_bytes, 0);
    auto out = CaptureConverter(c.format).convert(packet);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->size(), c.bytes) << c.format.sample_rate << " x " << c.frames;
  }
}

// A run converted in packets of any lengths gives the samples of the same audio converted in one
// piece, and the piece loses nothing over the run: the sound server cuts packets where it likes.
TEST(CapturePcmConversion, PacketCutsChangeNothing) {
  // Covers whole and fractional steps, upsampling, and 16 kHz input that needs no rate change,
  // with one and two channels in both sample types.
  const SourceFormat formats[] = {
      {48000, 2, 32, true}, {48000, 1, 16, false}, {44100, 2, 16, false}, {44100, 1, 32, true},
      {96000, 2, 32, true}, {22050, 1, 16, false}, {16000, 2, 16, false}, {8000, 1, 32, true},
  };
  // Packet lengths in frames, repeated until the stream runs out. Packets of one or two frames are
  // shorter than a 48 kHz step of three, so some of them yield no sample at all.
  const std::vector<std::uint32_t> patterns[] = {
      {1}, {2}, {13}, {467}, {479}, {481}, {480, 467, 13, 2, 1, 479, 481, 480, 3},
  };
  for (const SourceFormat& format : formats) {
    // 0.6 s of two tones, loud enough to clamp, different on each channel.
    const std::size_t frames = format.sample_rate * 6 / 10;
    const std::size_t frame_bytes = std::size_t{format.bits_per_sample} / 8 * format.channels;
    std::vector<float> values(frames * format.channels);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Samples are interleaved, so the integer division gives both channels of a frame the same
      // time.
      const double t = static_cast<double>(i / format.channels) / format.sample_rate;
      values[i] =
          static_cast<float>(0.9 * std::sin(2 * std::numbers::pi * 498 * t) +
                             0.3 * std::sin(2 * std::numbers::pi * 3100 * t + double(i % 2)));
    }
    std::vector<std::uint8_t> stream;
    if (format.is_float) {
      stream = f32_bytes(values);
    } else {
      std::vector<std::int16_t> ints(values.size());
      for (std::size_t i = 0; i < values.size(); ++i) {
        // The tones can add up to 1.2, which scaled would be 39320 and not fit 16 bits, so
        // clamping has to come before the cast.
        ints[i] = static_cast<std::int16_t>(std::clamp(values[i], -1.0f, 1.0f) * 32767.0f);
      }
      stream = s16_bytes(ints);
    }
    auto whole = CaptureConverter(format).convert(stream);
    ASSERT_TRUE(whole.ok()) << whole.error();
    // Every rate here works out at 9600 samples for 0.6 s. One sample of slack is needed because
    // the last positions may lie past the final frame: 4800 frames at 8 kHz give 9599.
    const double exact = static_cast<double>(frames) * 16000 / format.sample_rate;
    EXPECT_LE(std::abs(static_cast<double>(whole->size() / 2) - exact), 1.0)
        << format.sample_rate << " Hz: " << whole->size() / 2 << " samples";

    for (const auto& pattern : patterns) {
      const std::string name = std::to_string(format.sample_rate) + " Hz x" +
                               std::to_string(format.channels) + " " +
                               (format.is_float ? "f32" : "s16") + ", packets of " +
                               std::to_string(pattern[0]) + (pattern.size() > 1 ? " and more" : "");
      // One converter must serve the whole run. A sample lying between the last frame of one
      // packet and the first of the next needs the state kept from the earlier call.
      CaptureConverter converter(format);
      std::vector<std::uint8_t> split;
      std::size_t offset = 0;
      for (std::size_t n = 0; offset < stream.size(); ++n) {
        // Packets are whole frames, and the final one is cut to what is left, which is again whole
        // frames. An incomplete frame would be dropped and shift everything after it.
        const std::size_t bytes = std::min<std::size_t>(pattern[n % pattern.size()] * frame_bytes,
                                                        stream.size() - offset);
        auto out = converter.convert(std::span(stream).subspan(offset, bytes));
        ASSERT_TRUE(out.ok()) << name << ": " << out.error();
        split.insert(split.end(), out->begin(), out->end());
        offset += bytes;
      }
      ASSERT_EQ(split.size(), whole->size()) << name;
      // Compared as a plain condition, so a failure prints the case name and not some 19,000 bytes
      // from each side.
      EXPECT_TRUE(split == *whole) << name;
    }
  }
}

// The format is checked before the data, so a bad one is reported even when there is nothing to
// convert. A zero rate or channel count has its own message, which keeps it apart from an
// unsupported layout.
TEST(CapturePcmConversion, RefusesOtherLayoutsEvenForEmptyPackets) {
  const std::pair<SourceFormat, const char*> cases[] = {
      {{48000, 2, 24, false}, "ASR_AUDIO_INVALID|unsupported loopback mix format"},
      {{48000, 2, 32, false}, "ASR_AUDIO_INVALID|unsupported loopback mix format"},
      {{48000, 2, 64, true}, "ASR_AUDIO_INVALID|unsupported loopback mix format"},
      {{48000, 2, 16, true}, "ASR_AUDIO_INVALID|unsupported loopback mix format"},
      {{0, 2, 32, true}, "ASR_AUDIO_INVALID|source sample rate and channels are required"},
      {{48000, 0, 32, true}, "ASR_AUDIO_INVALID|source sample rate and channels are required"},
  };
  for (const auto& [format, text] : cases) {
    auto out = CaptureConverter(format).convert({});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), text);
  }
}

// A 200 ms chunk is 3200 samples, or 6400 bytes, and the buffer must have room for at least two.
TEST(CaptureChunker, CutsWholeChunksAndKeepsTheRest) {
  auto chunker = CaptureChunker::create(CaptureKind::loopback, 200);
  ASSERT_TRUE(chunker.ok());
  EXPECT_EQ(chunker->chunk_bytes(), 6400u);
  EXPECT_GE(chunker->capacity(), 12800u);

  std::vector<std::uint8_t> bytes(19300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);

  // One byte short of a chunk yields nothing. The next push adds that byte, and the chunk bears
  // the time of the push that completed it, 1010, not the 1000 at which most of its audio came in.
  EXPECT_TRUE(chunker->push(std::span(bytes).first(6399), 1000).empty());
  auto one = chunker->push(std::span(bytes).subspan(6399, 1), 1010);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].route, "downlink");
  EXPECT_EQ(one[0].captured_at_ms, 1010u);
  EXPECT_EQ(one[0].pcm, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6400));

  // 12799 bytes are one chunk and 6399 left over. The final 101 bytes bring that to 6500, so
  // another chunk comes out and 100 bytes stay pending.
  auto two = chunker->push(std::span(bytes).subspan(6400, 12799), 1020);
  ASSERT_EQ(two.size(), 1u);
  auto rest = chunker->push(std::span(bytes).subspan(6400 + 12799), 1030);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].pcm, std::vector<std::uint8_t>(bytes.begin() + 12800, bytes.begin() + 19200));
  EXPECT_EQ(chunker->pending_bytes(), bytes.size() - 19200);

  auto microphone = CaptureChunker::create(CaptureKind::microphone, 100);
  ASSERT_TRUE(microphone.ok());
  std::vector<std::uint8_t> two_chunks(6400);
  // A single push can complete several chunks, and all of them get that push's time.
  auto both = microphone->push(two_chunks, 77);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].route, "uplink");
  EXPECT_EQ(both[0].pcm.size(), 3200u);
  EXPECT_EQ(both[1].captured_at_ms, 77u);
}

// The chunker enforces the same limits as the configuration validators, with the same text, so a
// caller that skips validation still gets a familiar error.
TEST(CaptureChunker, RefusesLengthsOutsideTheRange) {
  for (std::uint32_t ms : {0u, 99u, 201u}) {
    auto microphone = CaptureChunker::create(CaptureKind::microphone, ms);
    ASSERT_FALSE(microphone.ok());
    EXPECT_EQ(microphone.error(), "ASR_AUDIO_INVALID|microphone capture chunkMs must be 100-200");
    auto loopback = CaptureChunker::create(CaptureKind::loopback, ms);
    ASSERT_FALSE(loopback.ok());
    EXPECT_EQ(loopback.error(), "ASR_AUDIO_INVALID|loopback capture chunkMs must be 100-200");
  }
}

}  // namespace
}  // namespace kestrel
