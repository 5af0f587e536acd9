// The service's messages on the wire: requests byte for byte, responses decoded with the stricter
// checks this client adds on top of the library.
#include "commands/ast/ast2_wire.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace kestrel {
namespace {

// Takes ints so that bytes above 0x7F can be listed without a cast, and appends one at a time, so
// a zero byte as in b({0x38, 0x00}) is kept instead of ending the string.
std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int v : bytes) out.push_back(static_cast<char>(v));
  return out;
}

std::string hex(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, 0xC8 would be negative and index before the start
  // of digits. Here it gives "c8 ".
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

// Format, rate, mode and speaker stay unset, so the expected bytes also pin what an unset value
// turns into: pcm at 24000 for the target, and mode s2s.
DoubaoAst2StartConfig config_en_zh() {
  DoubaoAst2StartConfig c;
  c.route = "downlink";
  c.sourceLanguage = "en";
  c.targetLanguage = "zh";
  c.playbackDeviceId = "out";
  c.loopbackDeviceId = "cable";
  return c;
}

// The ids "c" and "s" and the service name must match the meta block in expected_request. A failed
// encode is recorded without ending the test, and the empty string returned then fails the
// caller's comparison too.
std::string encode(const DoubaoAst2StartConfig& c, int event,
                   std::optional<std::span<const std::uint8_t>> pcm = std::nullopt) {
  auto bytes = encode_ast2_request(
      build_ast2_request(c, "volc.service_type.10053", "c", "s", event, pcm, 0));
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

// Field 3 of the request. Its length 0x3C is 60, the sum of the five nested fields with their
// two-byte headers: 10 + 18 + 9 + 16 + 7. Changing any of these strings means changing its own
// length and this one.
const std::string kUser = b({0x1A, 0x3C, 0x0A, 0x08}) + "kestrel2" + b({0x12, 0x10}) +
                          "kestrel2-desktop" + b({0x1A, 0x07}) + "windows" + b({0x22, 0x0E}) +
                          "kestrel2-shell" + b({0x2A, 0x05}) + "1.0.0";

// Joins the parts in ascending field order, 1 to 7. The meta, target and params lengths are each
// written as one byte, which is a valid varint only up to 127; the longest params used here are 22
// bytes. The closing 0x38 0x00 is field 7, expected on the wire even though its value is zero.
std::string expected_request(std::string event_field, std::string source_audio,
                             std::string params) {
  std::string meta =
      b({0x22, 0x17}) + "volc.service_type.10053" + b({0x2A, 0x01}) + "c" + b({0x32, 0x01}) + "s";
  // The rate C0 BB 01 decodes as 64 + 59 * 128 + 1 * 16384 = 24000; 0x20 after it is 32 bits and
  // the last 0x01 one channel.
  std::string target = b({0x22, 0x03}) + "pcm" + b({0x32, 0x02}) + "zh" +
                       b({0x38, 0xC0, 0xBB, 0x01, 0x40, 0x20, 0x48, 0x01});
  return b({0x0A, static_cast<int>(meta.size())}) + meta + event_field + kUser + source_audio +
         b({0x2A, static_cast<int>(target.size())}) + target +
         b({0x32, static_cast<int>(params.size())}) + params + b({0x38, 0x00});
}

// Field 4 with 16 bytes inside: 5 for "wav", 4 for "en", 3 for the rate (80 7D is 125 * 128 =
// 16000), then 2 each for 16 bits and one channel. There is no field 14, which is where audio
// would go.
const std::string kSourceNoData = b({0x22, 0x10, 0x22, 0x03}) + "wav" + b({0x32, 0x02}) + "en" +
                                  b({0x38, 0x80, 0x7D, 0x40, 0x10, 0x48, 0x01});
const std::string kParamsS2s =
    b({0x0A, 0x03}) + "s2s" + b({0x12, 0x02}) + "en" + b({0x1A, 0x02}) + "zh";

// The event is field 2, so 0x64 is 100 for start and 0x66 is 102 for finish; everything else in
// the two requests is the same.
TEST(Ast2Requests, StartAndFinishAreExactBytes) {
  EXPECT_EQ(hex(encode(config_en_zh(), ast2_event::kStartSession)),
            hex(expected_request(b({0x10, 0x64}), kSourceNoData, kParamsS2s)));
  EXPECT_EQ(hex(encode(config_en_zh(), ast2_event::kFinishSession)),
            hex(expected_request(b({0x10, 0x66}), kSourceNoData, kParamsS2s)));
}

TEST(Ast2Requests, AudioTaskCarriesTheChunkInSourceAudio) {
  std::vector<std::uint8_t> chunk(6400);
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, so
  // zeros and bytes above 0x7F are in the chunk, and a shifted or cut copy would not match.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  // Audio adds a three-byte header, 72 80 32, where 80 32 is 50 * 128 = 6400. The enclosing length
  // is therefore 16 + 3 + 6400 = 6419, written as 93 32.
  std::string source = b({0x22, 0x93, 0x32, 0x22, 0x03}) + "wav" + b({0x32, 0x02}) + "en" +
                       b({0x38, 0x80, 0x7D, 0x40, 0x10, 0x48, 0x01, 0x72, 0x80, 0x32}) +
                       std::string(chunk.begin(), chunk.end());
  EXPECT_EQ(encode(config_en_zh(), ast2_event::kAudioTask, chunk),
            expected_request(b({0x10, 0xC8, 0x01}), source, kParamsS2s));

  // An empty chunk must encode like no chunk at all: field 14 is left out, not sent with length
  // zero.
  std::vector<std::uint8_t> empty;
  EXPECT_EQ(hex(encode(config_en_zh(), ast2_event::kAudioTask, empty)),
            hex(expected_request(b({0x10, 0xC8, 0x01}), kSourceNoData, kParamsS2s)));
}

TEST(Ast2Requests, ModeAndSpeakerAsTheChecksJudgedThem) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> speaker;
    std::string params;
  };
  const std::string langs = b({0x12, 0x02}) + "en" + b({0x1A, 0x02}) + "zh";
  // An absent mode becomes s2s, while an empty or blank one leaves field 1 out. Other values are
  // trimmed and lowercased, so " S2T " is sent as "s2t". A blank speaker drops field 4, and "
  // voice-1 " goes out as its seven inner characters.
  const Case cases[] = {
      {std::nullopt, std::nullopt, kParamsS2s},
      {"", std::nullopt, langs},
      {"  ", std::nullopt, langs},
      {" S2T ", std::nullopt, b({0x0A, 0x03}) + "s2t" + langs},
      {"s2s", " voice-1 ", kParamsS2s + b({0x22, 0x07}) + "voice-1"},
      {"s2s", "  ", kParamsS2s},
  };
  for (const auto& c : cases) {
    auto config = config_en_zh();
    config.mode = c.mode;
    config.speakerId = c.speaker;
    EXPECT_EQ(hex(encode(config, ast2_event::kStartSession)),
              hex(expected_request(b({0x10, 0x64}), kSourceNoData, c.params)))
        << c.mode.value_or("<absent>") << " / " << c.speaker.value_or("<absent>");
  }
}

// A space or tab that survived would change both the text and its length byte, for example 0x03
// instead of 0x02 for " en", so comparing with the plain request catches it.
TEST(Ast2Requests, TrimmedValuesAreTheValuesSent) {
  auto config = config_en_zh();
  config.sourceLanguage = " en";
  config.targetLanguage = "zh\t";
  config.targetAudioFormat = " pcm ";
  EXPECT_EQ(hex(encode(config, ast2_event::kStartSession)),
            hex(expected_request(b({0x10, 0x64}), kSourceNoData, kParamsS2s)));
}

TEST(Ast2Requests, SixteenKilohertzTargetAsksForSixteenBits) {
  auto config = config_en_zh();
  config.targetAudioRate = 16000;
  // Looks at the message before encoding, since expected_request has the 24000 rate and its 32
  // bits built in.
  auto request = build_ast2_request(config, "r", "c", "s", ast2_event::kStartSession, {}, 0);
  EXPECT_EQ(request.target_audio().rate(), 16000);
  EXPECT_EQ(request.target_audio().bits(), 16);
}

// Builders for response bytes.
std::string varint(std::uint64_t v) {
  std::string out;
  // The body runs at least once so that 0 still yields one byte. 300 gives 0xAC 0x02: the low
  // seven bits are 0x2C, marked with 0x80 because 2 is left after the shift.
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v);
  return out;
}
// Wire types are 0 varint, 1 eight bytes, 2 length-delimited, 3 and 4 group start and end, 5 four
// bytes. key(2, 0) is 16, the 0x10 that opens the event in the requests.
std::string key(std::uint32_t field, int wire_type) { return varint(field * 8u + wire_type); }
std::string len_field(std::uint32_t field, const std::string& value) {
  return key(field, 2) + varint(value.size()) + value;
}

TEST(Ast2Responses, DecodeTheFieldsTheSessionReads) {
  // Nested messages are built from the inside out, because the length in front needs the finished
  // content. The spaces around "denied" must come back untouched.
  std::string meta = key(3, 0) + varint(403) + len_field(4, " denied ");
  std::string bytes = len_field(1, meta) + key(2, 0) + varint(153) + len_field(3, b({1, 2, 3})) +
                      len_field(4, "你好") + key(5, 0) + varint(120) + key(6, 0) + varint(480);
  auto response = decode_translate_response(bytes);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->event(), 153);
  EXPECT_EQ(response->response_meta().status_code(), 403);
  EXPECT_EQ(response->response_meta().message(), " denied ");
  EXPECT_EQ(response->data(), b({1, 2, 3}));
  EXPECT_EQ(response->text(), "你好");
  EXPECT_EQ(response->start_time(), 120);
  EXPECT_EQ(response->end_time(), 480);
}

TEST(Ast2Responses, AcceptedShapes) {
  struct Case {
    const char* what;
    std::string bytes;
    int event;
  };
  const std::string started = key(2, 0) + varint(150);
  // Unknown fields are skipped whatever their wire type. The group holds field 1 as a varint,
  // which at top level would be refused as response_meta, so its content must not be matched
  // against known fields. A negative int32 travels sign-extended to 64 bits, hence ten bytes.
  const Case cases[] = {
      {"event only", started, 150},
      {"empty message", "", 0},
      {"unknown varint", started + key(9, 0) + varint(300), 150},
      {"unknown fixed64", started + key(9, 1) + std::string(8, 'x'), 150},
      {"unknown bytes", started + len_field(9, "abc"), 150},
      {"unknown fixed32", started + key(9, 5) + std::string(4, 'x'), 150},
      {"unknown group", started + key(9, 3) + key(1, 0) + varint(5) + key(9, 4), 150},
      {"negative event as ten bytes", key(2, 0) + varint(static_cast<std::uint64_t>(-7)), -7},
      {"last scalar wins", key(2, 0) + varint(1) + key(2, 0) + varint(352), 352},
      {"int32 takes the low 32 bits", key(2, 0) + varint((1ull << 32) + 650), 650},
  };
  for (const auto& c : cases) {
    auto response = decode_translate_response(c.bytes);
    ASSERT_TRUE(response.ok()) << c.what << ": " << response.error();
    EXPECT_EQ(response->event(), c.event) << c.what;
    EXPECT_FALSE(response->has_response_meta()) << c.what;
  }
}

// Status comes only from the first meta and message only from the second, so both surviving shows
// a merge, not a replacement. The two billing items are identical and must still count as two.
TEST(Ast2Responses, RepeatedSubMessagesMergeAndItemsAppend) {
  std::string item = len_field(1, "second") + key(2, 5) + std::string(4, '\0');
  std::string meta1 = key(3, 0) + varint(7) + len_field(5, len_field(1, item));
  std::string meta2 = len_field(4, "m") + len_field(5, len_field(1, item));
  auto response = decode_translate_response(len_field(1, meta1) + len_field(1, meta2));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->response_meta().status_code(), 7);
  EXPECT_EQ(response->response_meta().message(), "m");
  EXPECT_EQ(response->response_meta().billing().items_size(), 2);
}

TEST(Ast2Responses, RefusedShapesNameWhereTheyFailed) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string names;
  };
  std::string deep;
  // Starts and ends balance, so depth is the only thing wrong: 101 groups against a limit of 100.
  for (int i = 0; i < 101; ++i) deep += key(9, 3);
  for (int i = 0; i < 101; ++i) deep += key(9, 4);
  // A known field with the wrong wire type is an error here, where the library would keep it as
  // unknown. In the enclosing-message case the meta claims 2 bytes, just the key and length of its
  // message; "hello" is in the buffer but outside the meta, so a check against the buffer's end
  // alone would miss it.
  const Case cases[] = {
      {"wire type 6", key(9, 6), "TranslateResponse"},
      {"wire type 7", key(2, 7), "TranslateResponse"},
      {"field number 0", key(0, 0) + varint(1), "TranslateResponse"},
      {"key above 32 bits", varint(1ull << 35), "TranslateResponse"},
      {"text not UTF-8", len_field(4, b({0xC3, 0x28})), "TranslateResponse.text"},
      {"meta message not UTF-8", len_field(1, len_field(4, b({0xFF}))), "ResponseMeta.message"},
      {"known field as bytes", len_field(2, "x"), "TranslateResponse.event"},
      {"text as varint", key(4, 0) + varint(1), "TranslateResponse.text"},
      {"meta as varint", key(1, 0) + varint(1), "TranslateResponse.response_meta"},
      {"quantity as varint", len_field(1, len_field(5, len_field(1, key(2, 0) + varint(1)))),
       "BillingItem.quantity"},
      {"truncated varint", key(2, 0) + b({0x80}), "TranslateResponse.event"},
      {"length past the end", key(3, 2) + varint(10) + "abc", "TranslateResponse.data"},
      {"length past the enclosing message", key(1, 2) + varint(2) + key(4, 2) + varint(5) + "hello",
       "ResponseMeta.message"},
      {"group without end", key(9, 3) + key(1, 0) + varint(1), "TranslateResponse field 9"},
      {"group end alone", key(9, 4), "TranslateResponse field 9"},
      {"nested too deep", deep, "100 levels"},
  };
  for (const auto& c : cases) {
    auto response = decode_translate_response(c.bytes);
    // Must stop the test on failure, because error() is read next.
    ASSERT_FALSE(response.ok()) << c.what;
    EXPECT_NE(response.error().find(c.names), std::string::npos)
        << c.what << " gave " << response.error();
  }
}

}  // namespace
}  // namespace kestrel
