// The synthesis frames: the client's golden bytes and the server decoder's table of cases.
#include "commands/tts/tts_frame.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "commands/tts/tts_gzip.h"
#include "lib/utf8.h"
#include "support/nested_json.h"

namespace kestrel {
namespace {

// Takes ints so that values above 0x7F, such as 0x94, can be listed without a cast; each becomes
// one char of the string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Big-endian, the byte order of the frames' numbers: u32(352) gives 00 00 01 60.
std::string u32(std::uint32_t v) {
  return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}

std::string gzip(std::string_view plain) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  deflateInit2(&s, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the whole compressed stream, so the single deflate call with Z_FINISH below can
  // complete; the unused tail is cut off by total_out afterwards.
  std::string out(deflateBound(&s, plain.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// One server frame: header byte 0x11, type/flags, serialization/compression, reserved.
std::string server(int type_flags, int ser_comp, std::uint32_t event, std::string_view session,
                   std::string_view payload) {
  // Both lengths are taken from the strings, so these frames are always consistent; cases with a
  // false length are built by hand from bytes and u32. For example, event 352 with session "sid"
  // and payload "pcm!" takes 4 + 4 + 4 + 3 + 4 + 4 = 23 bytes.
  return bytes({0x11, type_flags, ser_comp, 0}) + u32(event) +
         u32(static_cast<std::uint32_t>(session.size())) + std::string(session) +
         u32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// A request that plans successfully as it stands, so a refusal test changes one thing. The text
// holds quotes and a newline to make the golden task request cover JSON escaping.
PreparedTtsRequest prepared(std::string route = "downlink") {
  PreparedTtsRequest r;
  r.route = std::move(route);
  r.api_key = "key";
  r.resource_id = "seed-tts-2.0";
  r.speaker_id = "spk";
  r.translated_text = "say \"hi\"\nnow";
  return r;
}

TEST(TtsClientFrames, GoldenBytes) {
  auto plan = build_tts_frame_set(prepared(), "tts-session-1");
  ASSERT_TRUE(plan.ok()) << plan.error();
  // Connection frames carry no session id: the event number is followed directly by the payload
  // length, here 2 for "{}".
  EXPECT_EQ(plan->start_connection, bytes({0x11, 0x14, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0, 2}) + "{}");
  EXPECT_EQ(plan->finish_connection,
            bytes({0x11, 0x14, 0x10, 0x00, 0, 0, 0, 2, 0, 0, 0, 2}) + "{}");
  const std::string id = "tts-session-1";
  // Session frames put the id and its length between event and payload; 13 is the length of
  // "tts-session-1", and 0x66 is event 102.
  EXPECT_EQ(plan->finish_session,
            bytes({0x11, 0x14, 0x10, 0x00, 0, 0, 0, 0x66}) + u32(13) + id + u32(2) + "{}");
  // Compared byte for byte, so key order and spacing count: keys are sorted and there is no
  // whitespace. The value of "additions" is itself JSON written as a string, hence its escaped
  // quotes.
  const std::string start_json =
      R"({"event":100,"namespace":"BidirectionalTTS","req_params":{"additions":"{\"disable_markdown_filter\":true}",)"
      R"("audio_params":{"format":"pcm","sample_rate":24000},"speaker":"spk"},"user":{"uid":"kestrel2"}})";
  EXPECT_EQ(plan->start_session, bytes({0x11, 0x14, 0x10, 0x00, 0, 0, 0, 100}) + u32(13) + id +
                                     u32(static_cast<std::uint32_t>(start_json.size())) +
                                     start_json);
  const std::string task_json =
      R"({"event":200,"namespace":"BidirectionalTTS","req_params":{"text":"say \"hi\"\nnow"}})";
  EXPECT_EQ(plan->task_request, bytes({0x11, 0x14, 0x10, 0x00, 0, 0, 0, 200}) + u32(13) + id +
                                    u32(static_cast<std::uint32_t>(task_json.size())) + task_json);
  ASSERT_EQ(plan->headers.size(), 2u);
  EXPECT_EQ(plan->headers[0], (std::pair<std::string, std::string>{"X-Api-Key", "key"}));
  EXPECT_EQ(plan->headers[1].first, "X-Api-Resource-Id");
}

TEST(TtsClientFrames, PlanRefusals) {
  EXPECT_EQ(build_tts_frame_set(prepared("sideways"), "id").error(), "TTS_ROUTE_LIVE_UNSUPPORTED");
  // An id of blanks counts as missing.
  EXPECT_EQ(build_tts_frame_set(prepared(), "  ").error(), "TTS_SESSION_ID_REQUIRED");
  auto bad = prepared();
  // The byte 0xFF occurs nowhere in valid UTF-8, so the text cannot be written as JSON. Only the
  // code before the bar is compared below, not the description after it.
  bad.translated_text = "\xff";
  auto plan = build_tts_frame_set(bad, "id");
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().rfind("TTS_JSON_ENCODE_FAILED|", 0), 0u);
}

// The low half of the first byte gives the header length in 4-byte words. 0x1F therefore claims 60
// bytes in a message of 8, and 0x12 claims all 8 of its message, which leaves none for the event
// number.
TEST(TtsServerFrames, DecoderTable) {
  // Catches a bounds check that adds in 32 bits. With the session length at offset 8, its data
  // starts at 12, and 12 + 0xFFFFFFFF wraps to 11, which would look as if it were inside the
  // message.
  const std::string big = u32(0xFFFFFFFF);
  struct Case {
    const char* name;
    std::string message;
    std::string error;  // "" when it decodes
  } cases[] = {
      {"seven bytes", bytes({0x11, 0x94, 0x10, 0, 0, 0, 0}),
       "TTS_SERVER_FRAME_INVALID|frame shorter than header"},
      {"version 2", bytes({0x21, 0x94, 0x10, 0}) + u32(1) + u32(0) + u32(0),
       "TTS_SERVER_FRAME_INVALID|invalid protocol header"},
      {"header longer than message", bytes({0x1F, 0x94, 0x10, 0, 0, 0, 0, 0}),
       "TTS_SERVER_FRAME_INVALID|invalid protocol header"},
      {"audio without event flag", server(0xB0, 0x10, 352, "", "ab"),
       "TTS_SERVER_FRAME_INVALID|missing event number"},
      {"type 12", server(0xC4, 0x10, 1, "", ""),
       "TTS_SERVER_FRAME_INVALID|unsupported message type"},
      {"compression 2", server(0x94, 0x12, 50, "", "{}"),
       "TTS_SERVER_FRAME_INVALID|unsupported compression"},
      {"session id past the end", bytes({0x11, 0x94, 0x10, 0}) + u32(50) + u32(100) + "ab",
       "TTS_SERVER_FRAME_INVALID|truncated frame"},
      {"session length near 2^32", bytes({0x11, 0xB4, 0x10, 0}) + u32(352) + big + u32(0),
       "TTS_SERVER_FRAME_INVALID|truncated frame"},
      {"payload length near 2^32", bytes({0x11, 0xB4, 0x10, 0}) + u32(352) + u32(0) + big + "x",
       "TTS_SERVER_FRAME_INVALID|truncated frame"},
      {"error frame payload length near 2^32", bytes({0x11, 0xF0, 0x10, 0}) + u32(1) + big,
       "TTS_SERVER_FRAME_INVALID|truncated frame"},
      {"error frame short", bytes({0x11, 0xF0, 0x10, 0}) + u32(1),
       "TTS_SERVER_FRAME_INVALID|truncated frame"},
      {"event missing", bytes({0x12, 0x94, 0x10, 0, 0, 0, 0, 0}),
       "TTS_SERVER_FRAME_INVALID|truncated frame"},
      {"bad JSON", server(0x94, 0x10, 50, "", "{no"), "TTS_JSON_DECODE_FAILED|"},
      {"bad gzip", server(0x94, 0x11, 50, "", "not gzip"), "TTS_GZIP_READ_FAILED|"},
      {"audio", server(0xB4, 0x10, 352, "sid", "pcm!"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode_tts_server_frame(c.message);
    if (c.error.empty()) {
      EXPECT_TRUE(frame.ok()) << frame.error();
    } else {
      ASSERT_FALSE(frame.ok());
      // Compared as a prefix: an entry that ends in a bar fixes the error code and leaves the
      // library's description open.
      EXPECT_EQ(frame.error().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(TtsServerFrames, DecodedValues) {
  // An 8-byte header: bytes 4 to 7 are skipped. Gzip bits on audio are ignored: PCM stays raw.
  auto audio = decode_tts_server_frame(bytes({0x12, 0xB4, 0x11, 0, 9, 9, 9, 9}) + u32(352) +
                                       u32(0) + u32(3) + "pcm");
  ASSERT_TRUE(audio.ok()) << audio.error();
  const auto& a = std::get<TtsAudioFrame>(*audio);
  EXPECT_EQ(a.event, 352u);
  // A session length of zero decodes to no id at all, not to an empty string.
  EXPECT_FALSE(a.session_id);
  EXPECT_EQ(a.data, "pcm");

  // 0x11 marks a gzipped JSON payload. The stray 0xFF in the session id does not fail the frame;
  // it is replaced by U+FFFD, the bytes EF BF BD.
  auto zipped = decode_tts_server_frame(server(0x94, 0x11, 152, "s\xff", gzip(R"({"a":1})")));
  ASSERT_TRUE(zipped.ok()) << zipped.error();
  const auto& full = std::get<TtsFullResponse>(*zipped);
  EXPECT_EQ(full.event, 152u);
  EXPECT_EQ(full.session_id, "s\xEF\xBF\xBD");
  EXPECT_EQ(full.payload, Json({{"a", 1}}));

  // With serialization 0 the payload is not parsed, even if it happened to be JSON; the text is
  // wrapped in an object together with the serialization number.
  auto raw = decode_tts_server_frame(server(0x94, 0x00, 50, "", "abc"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::get<TtsFullResponse>(*raw).payload,
            Json({{"message", "abc"}, {"serialization", 0}}));

  // In an error frame the number after the header is the error code, and the payload length
  // follows at once, with no session id between them.
  const std::string error_head = bytes({0x11, 0xF0, 0x10, 0}) + u32(45000001);
  auto empty_error = decode_tts_server_frame(error_head + u32(0));
  ASSERT_TRUE(empty_error.ok());
  EXPECT_EQ(std::get<TtsErrorFrame>(*empty_error).code, 45000001u);
  EXPECT_EQ(std::get<TtsErrorFrame>(*empty_error).payload, Json::object());
  // C3 opens a two-byte character, but "z" cannot continue it. Only the C3 is replaced, and the
  // "z" after it survives.
  auto text_error = decode_tts_server_frame(error_head + u32(4) + "ba\xC3z");
  ASSERT_TRUE(text_error.ok());
  EXPECT_EQ(std::get<TtsErrorFrame>(*text_error).payload, Json({{"message", "ba\xEF\xBF\xBDz"}}));
}

// Nesting is limited before anything recurses over the parsed value. Past the limit, a full
// response fails to decode (the session ends with that error) and an error frame keeps its
// payload as text, as for any payload that is not JSON.
TEST(TtsServerFrames, NestingPastTheLimitIsNoJson) {
  const testing::NestedPayloads nested;
  const std::string bomb = gzip(nested.abyss);
  // Keeps the case meaningful: about 800,000 bytes of JSON (8 for every two levels) must travel in
  // under 4 KiB, so a limit on message size alone would not stop it.
  ASSERT_LT(bomb.size(), 4096u);
  auto error_frame = [](std::string_view payload, int compression) {
    // The compression number fills the low half of the third byte: 0x10 | 1 is 0x11, gzipped JSON.
    return bytes({0x11, 0xF0, 0x10 | compression, 0}) + u32(7) +
           u32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
  };
  enum class Outcome { json, decode_failed, text_message };
  struct Case {
    const char* name;
    std::string message;
    Outcome outcome;
  } cases[] = {
      {"full response, 512 levels", server(0x94, 0x10, 152, "", nested.deepest), Outcome::json},
      {"full response, 513 levels", server(0x94, 0x10, 152, "", nested.too_deep),
       Outcome::decode_failed},
      {"full response, 200,000 levels in 4 KiB of gzip", server(0x94, 0x11, 152, "", bomb),
       Outcome::decode_failed},
      {"error frame, 512 levels", error_frame(nested.deepest, 0), Outcome::json},
      {"error frame, 513 levels", error_frame(nested.too_deep, 0), Outcome::text_message},
      {"error frame, 200,000 levels in 4 KiB of gzip", error_frame(bomb, 1), Outcome::text_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode_tts_server_frame(c.message);
    // A refused frame holds no value, so the loop must move on before the payload is read below.
    if (c.outcome == Outcome::decode_failed) {
      ASSERT_FALSE(frame.ok());
      EXPECT_EQ(frame.error().rfind("TTS_JSON_DECODE_FAILED|", 0), 0u) << frame.error();
      continue;
    }
    ASSERT_TRUE(frame.ok()) << frame.error();
    // A reference into frame, so it is valid for this iteration only. An audio frame has no
    // payload field, and std::get would throw on one.
    const Json& payload = std::holds_alternative<TtsErrorFrame>(*frame)
                              ? std::get<TtsErrorFrame>(*frame).payload
                              : std::get<TtsFullResponse>(*frame).payload;
    // The session writes the payload into the failed status.
    const std::string written = to_compact_json(payload);
    // An error payload kept as text has "message" as its single key, while a full response of
    // plain text also carries "serialization". Both start with the same brackets, so the key is
    // what tells text from parsed JSON.
    if (c.outcome == Outcome::text_message) {
      EXPECT_EQ(payload.size(), 1u);
      EXPECT_EQ(payload.at("message").get<std::string>().substr(0, 5), "{\"r\":");
    } else {
      EXPECT_EQ(written.substr(0, 6), "{\"r\":[");
    }
  }
}

// No text of the service leaves the decoder as invalid UTF-8, whether it is quoted by the JSON
// reader's description or kept as the payload's text.
TEST(TtsServerFrames, PeerTextsBecomeValidUtf8) {
  // 0xFC is the Latin-1 u with umlaut and is not valid anywhere in UTF-8.
  const std::string latin1 = "Schl\xFCssel ung\xFCltig";
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"full response cut inside a character", server(0x94, 0x10, 153, "", "{\"m\":\xC3\xA9}")},
      {"full response with Latin-1 in a string",
       server(0x94, 0x10, 153, "", "{\"m\":\"" + latin1 + "\"}")},
      {"full response, Latin-1 as plain text", server(0x94, 0x00, 153, "", latin1)},
      {"error frame, Latin-1 as plain text",
       bytes({0x11, 0xF0, 0x10, 0}) + u32(45000001) + u32(latin1.size()) + latin1},
      {"session id in Latin-1", server(0xB4, 0x10, 352, latin1, "pcm!")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode_tts_server_frame(c.message);
    // Collects whichever text the decoder let out: the error description, the payload written as
    // JSON, or the session id. The first case is valid UTF-8 but not JSON, so it tests a
    // description that may quote half of the two-byte character C3 A9.
    std::string texts;
    if (!frame) {
      texts = frame.error();
    } else if (const auto* error = std::get_if<TtsErrorFrame>(&*frame)) {
      texts = to_compact_json(error->payload);
    } else if (const auto* full = std::get_if<TtsFullResponse>(&*frame)) {
      texts = to_compact_json(full->payload);
    } else {
      texts = std::get<TtsAudioFrame>(*frame).session_id.value_or("");
    }
    // An empty string is valid UTF-8, so without this check a lost text, or a missing session id,
    // would pass unnoticed.
    EXPECT_FALSE(texts.empty());
    EXPECT_TRUE(utf8::is_valid(texts)) << texts;
  }
}

TEST(TtsServerFrames, InflationIsCapped) {
  const std::string zeros(64 * 1024, '\0');
  // The cap is inclusive: 65,536 bytes pass under a cap of 65,536 and are refused under 65,535.
  auto fits = gunzip_tts_payload(gzip(zeros), zeros.size());
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(*fits, zeros);
  auto over = gunzip_tts_payload(gzip(zeros), zeros.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().rfind("TTS_GZIP_READ_FAILED|payload inflates past", 0), 0u);
  // Twenty bytes hold the 10-byte gzip header and the start of the data, but not the end of the
  // stream. That must be an error, not a shorter payload.
  auto truncated = gunzip_tts_payload(gzip(zeros).substr(0, 20));
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().rfind("TTS_GZIP_READ_FAILED|", 0), 0u);
}

}  // namespace
}  // namespace kestrel
