// The numbers the session reports about audio: chunk peaks, the first spoken chunk's levels,
// bytes and kind, the service's failure detail and the chunk-length rule of the upload.
#include "commands/ast/ast2_speech_diagnostics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "commands/ast/ast2_audio_sink.h"
#include "commands/ast/ast2_receive_loop.h"

namespace kestrel {
namespace {

// Checks the audio figures a session reports by handing small hand-built byte vectors to the
// diagnostic functions and comparing the results exactly. The three builders turn samples or
// literal text into the raw bytes those functions take, and the tests then run tables of inputs
// with their expected values. Nothing is shared between tests, so a case can be added or moved
// freely. Expected levels are on the 16-bit scale even for float input, so a change in scaling or
// rounding shows up as a different integer.
std::vector<std::uint8_t> s16(std::initializer_list<int> samples) {
  std::vector<std::uint8_t> out;
  for (int s : samples) {
    out.push_back(static_cast<std::uint8_t>(s & 0xFF));
    out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
  }
  return out;
}

// Copies the floats' own bytes, so the result is little-endian, as the format name asks, on a
// little-endian host.
std::vector<std::uint8_t> f32(std::initializer_list<float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 4);
  std::size_t i = 0;
  for (float s : samples) std::memcpy(&out[4 * i++], &s, 4);
  return out;
}

std::vector<std::uint8_t> text(std::string_view t) { return {t.begin(), t.end()}; }

TEST(Ast2SpeechDiagnostics, PeakOfSixteenBitChunks) {
  EXPECT_EQ(peak_sample_level(s16({1000, -1000, 0, 500})), 1000);
  // The bytes form 0x8000, whose magnitude 32768 has no positive 16-bit value, so the peak is held
  // at 32767.
  EXPECT_EQ(peak_sample_level(std::vector<std::uint8_t>{0x00, 0x80}), 32767);  // -32768
  EXPECT_EQ(peak_sample_level(std::vector<std::uint8_t>{0x7F}), 0);            // no whole sample
  // A trailing half sample must be skipped: the peak stays 300, from -300, whatever the extra byte
  // holds.
  auto odd = s16({-300, 200});
  odd.push_back(0x7F);
  EXPECT_EQ(peak_sample_level(odd), 300);
}

TEST(Ast2SpeechDiagnostics, LevelStats) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::string expected_format;
    PcmLevelStats stats;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The 16-bit RMS is sqrt((1000² + 1000² + 0 + 500²) / 4) = 750. Floats are scaled by 32767 and
  // rounded, so 0.5 gives 16383.5 and then 16384. A zero sample takes the sign before it, which
  // leaves one crossing in the third case. A NaN does not hide the peak of 1.0 but brings the RMS
  // to 0, and 1e10 saturates both integer types.
  const Case cases[] = {
      {"16-bit", s16({1000, -1000, 0, 500}), "pcm_s16le", {2, 1000, 750}},
      {"floats", f32({0.5f, -0.5f}), "pcm_f32le", {1, 16384, 16384}},
      {"zeros keep the sign",
       f32({0.25f, 0.0f, 0.25f, 0.0f, -0.25f}),
       "pcm_f32le",
       {1, 8192, 6345}},
      {"NaN levels count as nothing", f32({nan, 1.0f}), "pcm_f32le", {0, 32767, 0}},
      {"beyond the range", f32({1e10f}), "pcm_f32le", {0, 2147483647, 4294967295u}},
      {"no whole sample", {1, 2, 3}, "pcm_f32le", {0, 0, 0}},
      {"other formats read as 16-bit", s16({-4, 4}), "ogg_opus", {1, 4, 4}},
  };
  for (const auto& c : cases) {
    auto stats = pcm_level_stats(c.data, c.expected_format);
    EXPECT_EQ(stats.zero_crossings, c.stats.zero_crossings) << c.what;
    EXPECT_EQ(stats.peak, c.stats.peak) << c.what;
    EXPECT_EQ(stats.rms, c.stats.rms) << c.what;
  }
}

TEST(Ast2SpeechDiagnostics, HeadHexAndSniffing) {
  std::vector<std::uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(head_hex(twenty, 16), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(head_hex(text("\xAB"), 16), "ab");

  struct Case {
    std::vector<std::uint8_t> data;
    std::string expected, sniffed;
  };
  // Magic bytes outrank the expected format: "RIFF...." is eight bytes and would also pass as
  // whole 16-bit samples. Without them, a PCM expectation is accepted when the size is a multiple
  // of its sample, so 6 bytes suit 16-bit but not float.
  const Case cases[] = {
      {text("OggS...."), "pcm_f32le", "ogg_opus"},
      {text("RIFF...."), "pcm_s16le", "wav"},
      {text("ID3"), "pcm_f32le", "mp3"},
      {{}, "pcm_f32le", "empty"},
      {{}, "ogg_opus", "empty"},
      {std::vector<std::uint8_t>(8), "pcm_f32le", "pcm_f32le"},
      {std::vector<std::uint8_t>(6), "pcm_f32le", "unknown"},
      {std::vector<std::uint8_t>(6), "pcm_s16le", "pcm_s16le"},
      {std::vector<std::uint8_t>(5), "pcm_s16le", "unknown"},
      {std::vector<std::uint8_t>(8), "ogg_opus", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_audio_format(c.data, c.expected), c.sniffed) << c.expected;
  }
}

TEST(Ast2SpeechDiagnostics, ServiceFailureDetail) {
  ast2::TranslateResponse with_message;
  with_message.mutable_response_meta()->set_message("  quota  ");
  with_message.mutable_response_meta()->set_status_code(403);
  EXPECT_EQ(ast2_response_error_detail(with_message), "quota|status_code=403");

  ast2::TranslateResponse code_only;
  code_only.mutable_response_meta()->set_status_code(500);
  // The text is a fallback for a response with neither message nor code, so here it must not
  // appear.
  code_only.set_text("ignored");
  EXPECT_EQ(ast2_response_error_detail(code_only), "status_code=500");

  ast2::TranslateResponse text_only;
  // Makes the metadata present but empty; its zero status code must not be reported.
  text_only.mutable_response_meta();
  text_only.set_text(" busy ");
  EXPECT_EQ(ast2_response_error_detail(text_only), "busy");

  EXPECT_EQ(ast2_response_error_detail(ast2::TranslateResponse()), "unknown");
}

// At 32 bytes a millisecond, 3200 bytes are exactly 100 ms. The upper bound works on whole
// milliseconds: 6431 / 32 is still 200, while 6432 gives 201.
TEST(Ast2SpeechDiagnostics, UploadedChunksAreHundredToTwoHundredMilliseconds) {
  EXPECT_FALSE(ast2_chunk_duration_ok(3199));
  EXPECT_TRUE(ast2_chunk_duration_ok(3200));
  EXPECT_TRUE(ast2_chunk_duration_ok(6431));
  EXPECT_FALSE(ast2_chunk_duration_ok(6432));
  EXPECT_FALSE(ast2_chunk_duration_ok(0));
}

}  // namespace
}  // namespace kestrel
