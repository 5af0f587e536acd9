// The recognition frames: the bytes the client sends (golden), the decoding of what the service
// sends (a table over the structured parse and the fallback scan), gzip with its inflation cap,
// and the results' events and console lines.
#include "commands/asr/asr_frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "commands/asr/asr_gzip.h"
#include "commands/asr/asr_result.h"
#include "lib/utf8.h"
#include "support/nested_json.h"

namespace kestrel {
namespace {

// Takes ints so that values above 127 can be listed without a narrowing error, and appends them
// one by one so that zero bytes are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Four bytes, highest first, as the frames carry their sizes and numbers: 999 is 0x3E7 and becomes
// 00 00 03 E7.
std::string u32(std::size_t n) {
  return bytes({int(n >> 24 & 0xFF), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)});
}

std::string gz(std::string_view text) { return *gzip_asr_payload(text); }

// The valid starting point that the cases change one thing at a time. Its language is already
// en-US, which is also the fallback for an unknown language.
ValidatedAsrConfig config() {
  ValidatedAsrConfig c;
  c.apiKey = "key";
  c.route = "downlink";
  c.sourceLanguage = "en-US";
  c.audioFormat = "pcm_s16le";
  c.loopbackDeviceId = "cust";
  return c;
}

// A refused configuration is recorded as a failure here and gives a null Json, in which the
// callers' lookups find no member.
Json request_of(const ValidatedAsrConfig& c) {
  auto text = build_asr_full_request_json(c);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? Json::parse(*text) : Json();
}

TEST(AsrClientFrames, FullRequestGoldenBytes) {
  auto payload = build_asr_full_request(config());
  ASSERT_TRUE(payload.ok()) << payload.error();
  auto frame =
      encode_asr_frame(asr_message::kFullClientRequest, 0, kAsrSerializationJson, *payload);
  ASSERT_TRUE(frame.ok());
  // The low half of byte 0 counts the header in four-byte words, here one. Byte 1 holds the
  // message type and the flags, byte 2 the serialization and the compression. The size that
  // follows is that of the compressed payload.
  EXPECT_EQ(frame->substr(0, 8), bytes({0x11, 0x10, 0x11, 0x00}) + u32(payload->size()));
  EXPECT_EQ(frame->substr(8, 2), bytes({0x1F, 0x8B}));
  // The text is compared whole, with its keys in alphabetical order, so an added, missing or
  // reordered member fails as well as a changed value.
  EXPECT_EQ(*gunzip_asr_payload(frame->substr(8)),
            R"({"audio":{"bits":16,"channel":1,"codec":"raw","format":"pcm","language":"en-US",)"
            R"("rate":16000},"request":{"enable_ddc":false,"enable_itn":true,)"
            R"("enable_nonstream":true,"enable_punc":true,"model_name":"bigmodel",)"
            R"("result_type":"single","show_utterances":true},"user":{"app_version":"phase-1",)"
            R"("platform":"linux-webkitgtk","uid":"window-2"}})");
}

TEST(AsrClientFrames, AudioFrameCarriesTheChunkGzipped) {
  // 6401 bytes is odd and one more than 200 ms of 16-bit mono sound at 16000 samples a second
  // (6400 bytes), so the frame builder neither rounds to whole samples nor cuts at that length.
  std::vector<std::uint8_t> pcm(6401);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
  auto frame = build_asr_audio_frame(pcm);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame->substr(0, 4), bytes({0x11, 0x20, 0x01, 0x00}));
  // Eight bytes come before the payload, four of header and four of size, so the declared size
  // must be the frame's length less eight.
  EXPECT_EQ(frame->substr(4, 4), u32(frame->size() - 8));
  EXPECT_EQ(*gunzip_asr_payload(frame->substr(8)), std::string(pcm.begin(), pcm.end()));
  EXPECT_EQ(build_asr_audio_frame({}).error(), "ASR_AUDIO_INVALID|pcm must not be empty");
}

TEST(AsrClientFrames, RequestFieldsFollowTheConfiguration) {
  struct Case {
    std::function<void(ValidatedAsrConfig&)> change;
    std::string pointer;  // JSON pointer into the request
    Json expected;        // null: the member must be absent
  };
  // Languages are trimmed but compared with case: " zh " and "zh_cn" become zh-CN, while "zh-cn"
  // and "ZH" fall back to en-US. The result type is trimmed and lower-cased, and an unknown one
  // becomes single. An end window of 0 leaves the member out instead of sending 0.
  const Case cases[] = {
      {[](auto& c) { c.sourceLanguage = " zh "; }, "/audio/language", "zh-CN"},
      {[](auto& c) { c.sourceLanguage = "zh_cn"; }, "/audio/language", "zh-CN"},
      {[](auto& c) { c.sourceLanguage = "zh-cn"; }, "/audio/language", "en-US"},
      {[](auto& c) { c.sourceLanguage = "ZH"; }, "/audio/language", "en-US"},
      {[](auto& c) { c.sourceLanguage = "cmn"; }, "/audio/language", "en-US"},
      {[](auto& c) { c.channels = 2; }, "/audio/channel", 2},
      {[](auto& c) { c.resultType = " FULL "; }, "/request/result_type", "full"},
      {[](auto& c) { c.resultType = "full2"; }, "/request/result_type", "single"},
      {[](auto& c) { c.showUtterances = false; }, "/request/show_utterances", false},
      {[](auto& c) { c.enableNonstream = false; }, "/request/enable_nonstream", false},
      {[](auto& c) { c.endWindowSize = 800; }, "/request/end_window_size", 800},
      {[](auto& c) { c.endWindowSize = 0; }, "/request/end_window_size", nullptr},
      {[](auto& c) { c.forceToSpeechTime = 300; }, "/request/force_to_speech_time", 300},
      {[](auto& c) {
         // Overrides with a "request" object are merged from inside it, so enable_ddc changes.
         // Without such an object the top-level members themselves go into the request, which is
         // why {"request":5} ends up at /request/request. The model name and the audio rate keep
         // their own values whatever the overrides say.
         c.volcanoAsrParameters =
             R"({"request":{"enable_ddc":true,"model_name":"other","new_key":1},"audio":{"rate":8000}})";
       },
       "/request/enable_ddc", true},
      {[](auto& c) { c.volcanoAsrParameters = R"({"request":{"model_name":"other"}})"; },
       "/request/model_name", "bigmodel"},
      {[](auto& c) { c.volcanoAsrParameters = R"({"enable_ddc":true,"new_key":"x"})"; },
       "/request/new_key", "x"},
      {[](auto& c) { c.volcanoAsrParameters = R"({"audio":{"rate":8000}})"; }, "/audio/rate",
       16000},
      {[](auto& c) { c.volcanoAsrParameters = R"({"request":5})"; }, "/request/request", 5},
      {[](auto& c) {
         // An override cannot bring in the end window: with none in the configuration, the member
         // stays absent.
         c.volcanoAsrParameters = R"({"end_window_size":9,"force_to_speech_time":9})";
       },
       "/request/end_window_size", nullptr},
      {[](auto& c) { c.volcanoAsrParameters = "   "; }, "/request/enable_ddc", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh configuration, so a change cannot leak into the next one.
    ValidatedAsrConfig changed = config();
    c.change(changed);
    Json request = request_of(changed);
    Json::json_pointer pointer(c.pointer);
    if (c.expected.is_null()) {
      EXPECT_FALSE(request.contains(pointer)) << c.pointer << " in " << request.dump();
    } else {
      // Presence is asserted first because indexing a non-const Json by pointer can create the
      // missing member as null instead of failing.
      ASSERT_TRUE(request.contains(pointer)) << c.pointer << " in " << request.dump();
      EXPECT_EQ(request[pointer], c.expected) << request.dump();
    }
  }
}

TEST(AsrClientFrames, BadOverridesAreRefused) {
  ValidatedAsrConfig c = config();
  // Valid JSON of the wrong shape and broken JSON have separate error codes; the first is this
  // array, the second the cut-off object below.
  c.volcanoAsrParameters = "[1,2]";
  EXPECT_EQ(build_asr_full_request(c).error(),
            "ASR_PARAMETERS_INVALID|request override must be a JSON object");
  c.volcanoAsrParameters = R"({"request":)";
  EXPECT_TRUE(build_asr_full_request(c).error().starts_with("ASR_PARAMETERS_INVALID_JSON|"));
  // Starts afresh, because the broken override still in c could be reported in place of the sample
  // rate.
  c = config();
  c.sampleRate = 8000;
  EXPECT_EQ(build_asr_full_request(c).error(), "ASR_AUDIO_INVALID|sample_rate must be 16000");
}

// The spaces around the text are deliberate: the decoded result is expected as "hello", so the
// parser must trim it.
const std::string kResult =
    R"({"result":{"text":" hello ","utterances":[{"text":"hello","definite":true}]}})";

// "event:<resultText>" for a decoded frame, or the error text.
std::string decode(const std::string& frame) {
  // Callers compare only the start of what comes back, as the text after an error code may be the
  // JSON or gzip reader's own wording.
  auto event = parse_asr_server_frame("uplink", frame, 5);
  if (!event) return event.error();
  return "event:" + event->resultText;
}

TEST(AsrServerFrames, StructuredParseAndFallbackScan) {
  const std::string g = gz(kResult);
  struct Case {
    const char* name;
    std::string frame;
    std::string expected;
  };
  // The lowest flag bit announces a sequence number before the size, so flags 1 and 3 have one and
  // 0 and 2 do not. A header byte of 0x12 means two words, which puts the size at offset 8. When
  // the structure does not fit, as with a declared 999 bytes, a scan looks for a gzip stream or a
  // JSON object. It gives up if the first object is broken, even when a valid one follows. An
  // error response carries a code before its size and yields an event only if its message is JSON.
  const Case cases[] = {
      {"gzip full response", bytes({0x11, 0x90, 0x11, 0}) + u32(g.size()) + g, "event:hello"},
      {"sequence number with flags 1", bytes({0x11, 0x91, 0x11, 0}) + u32(7) + u32(g.size()) + g,
       "event:hello"},
      {"sequence number with flags 3", bytes({0x11, 0x93, 0x11, 0}) + u32(7) + u32(g.size()) + g,
       "event:hello"},
      {"no sequence number with flags 2", bytes({0x11, 0x92, 0x11, 0}) + u32(g.size()) + g,
       "event:hello"},
      {"plain JSON payload", bytes({0x11, 0x90, 0x10, 0}) + u32(kResult.size()) + kResult,
       "event:hello"},
      {"two header words", bytes({0x12, 0x90, 0x11, 0, 9, 9, 9, 9}) + u32(g.size()) + g,
       "event:hello"},
      {"trailing bytes after the payload", bytes({0x11, 0x90, 0x11, 0}) + u32(g.size()) + g + "zz",
       "event:hello"},
      {"payload that is not JSON", bytes({0x11, 0x90, 0x10, 0}) + u32(5) + "hello",
       "ASR_JSON_PARSE_FAILED|"},
      {"declared size beyond the frame, JSON found by the scan",
       bytes({0x11, 0x90, 0x10, 0}) + u32(999) + kResult, "event:hello"},
      {"bare gzip stream", g, "event:hello"},
      {"JSON text as a binary message", "  " + kResult + "\n", "event:hello"},
      {"unknown bytes before a JSON object", bytes({1, 2, 3}) + kResult, "event:hello"},
      {"broken first object, valid later one", "x{bad" + kResult,
       "ASR_PROVIDER_FRAME_INVALID|unsupported provider frame"},
      {"error response with plain text",
       bytes({0x11, 0xF0, 0x10, 0}) + u32(45000001) + u32(4) + "oops",
       "ASR_PROVIDER_FRAME_INVALID|unsupported provider frame"},
      {"error response with a JSON message",
       bytes({0x11, 0xF0, 0x10, 0}) + u32(2) + u32(kResult.size()) + kResult, "event:hello"},
      {"gzip after unknown bytes", bytes({7, 7}) + g, "event:hello"},
      {"corrupt gzip", bytes({0x1F, 0x8B, 8, 0, 1, 2, 3}), "ASR_GZIP_READ_FAILED|"},
      {"gzip magic too short", bytes({0x1F, 0x8B}), "ASR_GZIP_READ_FAILED|"},
      {"nothing recognisable", bytes({1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "ASR_PROVIDER_FRAME_INVALID|unsupported provider frame"},
      {"empty", "", "ASR_PROVIDER_FRAME_INVALID|frame is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decode(c.frame).starts_with(c.expected)) << c.name << ": " << decode(c.frame);
  }
}

TEST(AsrServerFrames, InflationPastTheCapFailsAsDecompressionError) {
  // The filler is spaces, which JSON allows after a value, so the inflated text would parse and
  // only the cap can refuse it.
  const std::string zeros(kAsrMaxInflatedBytes + 1, ' ');
  const std::string bomb = gz("{\"text\":\"x\"}" + zeros);
  // Shows that the compressed frame is small, so a limit on the received size alone would not stop
  // it.
  EXPECT_LT(bomb.size(), 64u * 1024);
  auto frame = bytes({0x11, 0x90, 0x11, 0}) + u32(bomb.size()) + bomb;
  const std::string got = decode(frame);
  EXPECT_TRUE(got.starts_with("ASR_GZIP_READ_FAILED|")) << got;
  // The same error code also covers corrupt gzip; this text shows that the cap was the cause.
  EXPECT_NE(got.find("inflates past"), std::string::npos) << got;

  // The cap itself is allowed: 1000 bytes pass a cap of 1000, and 1001 do not.
  const std::string exact(1000, 'a');
  EXPECT_EQ(*gunzip_asr_payload(gz(exact), 1000), exact);
  EXPECT_FALSE(gunzip_asr_payload(gz(exact + "a"), 1000).ok());
}

// Nesting is limited before anything recurses over the parsed value: a frame past the limit is a
// payload that is not JSON (dropped, the session reads on), whichever way it arrives.
TEST(AsrServerFrames, NestingPastTheLimitIsAParseFailure) {
  const testing::NestedPayloads nested;
  const std::string bomb = gz(nested.abyss);
  ASSERT_LT(bomb.size(), 4096u);
  // The compression goes into the low half of the third byte: 0x10 | 1 is 0x11 for gzip, and 0
  // leaves 0x10 for plain JSON.
  auto full = [](std::string_view payload, int compression) {
    return bytes({0x11, 0x90, 0x10 | compression, 0}) + u32(payload.size()) + std::string(payload);
  };
  struct Case {
    const char* name;
    std::string message;
    bool text_message;
    std::string expected;
  };
  // The limit lies between 512 and 513 levels and must hold on every route: framed, bare gzip,
  // found by the scan, or as text. Accepted cases expect just "event:", as their result text does
  // not matter. The last case shows that brackets within a string do not count as nesting.
  const Case cases[] = {
      {"512 levels, plain", full(nested.deepest, 0), false, "event:"},
      {"512 levels, gzip", full(gz(nested.deepest), 1), false, "event:"},
      {"513 levels, plain", full(nested.too_deep, 0), false, "ASR_JSON_PARSE_FAILED|"},
      {"513 levels, gzip", full(gz(nested.too_deep), 1), false, "ASR_JSON_PARSE_FAILED|"},
      {"200,000 levels in 4 KiB of gzip", full(bomb, 1), false, "ASR_JSON_PARSE_FAILED|"},
      {"200,000 levels as a bare gzip stream", bomb, false, "ASR_JSON_PARSE_FAILED|"},
      {"200,000 levels found by the scan", "x" + nested.abyss, false, "ASR_JSON_PARSE_FAILED|"},
      {"200,000 levels as a text message", nested.abyss, true, "ASR_JSON_PARSE_FAILED|"},
      {"brackets inside a string are text", R"({"text":")" + std::string(200'000, '[') + R"("})",
       true, "event:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text messages carry no frame header and go straight to the payload parser, so the limit has
    // to hold there too.
    auto event = c.text_message ? parse_asr_result_payload("uplink", c.message, 5)
                                : parse_asr_server_frame("uplink", c.message, 5);
    const std::string got = event ? "event:" + event->resultText : event.error();
    // The output is cut to 200 characters because an error may quote a very long payload.
    EXPECT_TRUE(got.starts_with(c.expected)) << got.substr(0, 200);
    // Writing the event goes through the nested value again, so the deepest accepted payload must
    // also survive being serialized, not just parsed.
    if (event) (void)to_compact_json(write_asr_result_event(*event));
  }
}

// The reader's description quotes the bytes where it stopped, which can be half a character.
TEST(AsrServerFrames, ParseFailuresAreValidUtf8) {
  // Each payload makes the reader stop at or inside bytes that are not plain ASCII, so an error
  // that quoted them unrepaired could be invalid UTF-8.
  const std::string payloads[] = {
      "{\"t\":\xC3\xA9}",        // a two-byte character where a value should start
      "[\"ok\",\"\xFF\xFE\"]",   // bytes that are no UTF-8 inside a string
      "{\"t\":\"Gr\xFC\xDF\"}",  // Latin-1 text
  };
  for (const auto& payload : payloads) {
    auto event = parse_asr_result_payload("downlink", payload, 1);
    ASSERT_FALSE(event.ok()) << payload;
    EXPECT_TRUE(event.error().starts_with("ASR_JSON_PARSE_FAILED|")) << event.error();
    EXPECT_TRUE(utf8::is_valid(event.error())) << event.error();
  }
  ValidatedAsrConfig c = config();
  // Broken overrides in the configuration take another path to an error, which has to be valid
  // UTF-8 as well.
  c.volcanoAsrParameters = "{\"request\":\xC3\xA9}";
  const std::string refused = build_asr_full_request(c).error();
  EXPECT_TRUE(refused.starts_with("ASR_PARAMETERS_INVALID_JSON|")) << refused;
  EXPECT_TRUE(utf8::is_valid(refused)) << refused;
}

TEST(AsrResults, PayloadsBecomeEvents) {
  struct Case {
    std::string payload;
    std::string result_text;
    std::vector<std::string> utterances;  // "text|start|end|definite"
  };
  // A text inside "result" wins over one at the top, and payloads of another shape give an empty
  // event, not an error. Utterances that are blank or no objects are dropped. Times must be
  // integers that fit 64 signed bits: 12.5, "120" and 9223372036854775808, one past the largest,
  // become 0, while -40 is kept. The string "true" does not count as definite.
  const Case cases[] = {
      {R"({"result":{"text":"  hello ","utterances":[{"text":"hello","start_time":120,"end_time":860,"definite":true},{"text":"  "}]}})",
       "hello",
       {"hello|120|860|1"}},
      {R"({"text":"top"})", "top", {}},
      {R"({"text":"top","result":{"text":"inner"}})", "inner", {}},
      {R"({"result":null})", "", {}},
      {R"([1,2])", "", {}},
      {R"("just text")", "", {}},
      {R"({"result":{"utterances":["skip",{"text":"a","start_time":12.5,"end_time":-40},{"text":"b","start_time":"120","definite":"true"},{"text":"c","start_time":9223372036854775808}]}})",
       "",
       {"a|0|-40|0", "b|0|0|0", "c|0|0|0"}},
  };
  for (const auto& c : cases) {
    auto event = parse_asr_result_payload("downlink", c.payload, 42);
    ASSERT_TRUE(event.ok()) << c.payload;
    EXPECT_EQ(event->resultText, c.result_text) << c.payload;
    std::vector<std::string> got;
    for (const auto& u : event->utterances) {
      got.push_back(u.text + "|" + std::to_string(u.start_time) + "|" + std::to_string(u.end_time) +
                    "|" + (u.definite ? "1" : "0"));
    }
    EXPECT_EQ(got, c.utterances) << c.payload;
    // The raw result keeps the payload as it was parsed, including the utterances and fields that
    // the event itself drops or replaces.
    EXPECT_EQ(event->rawResult, Json::parse(c.payload));
  }
  EXPECT_TRUE(parse_asr_result_payload("downlink", "nope", 1)
                  .error()
                  .starts_with("ASR_JSON_PARSE_FAILED|"));
}

TEST(AsrResults, EventJsonAndConsoleLines) {
  // The odd spacing and the order of "result" and "b" show that the raw result is written anew
  // from the parsed value, not copied as text.
  auto event = parse_asr_result_payload(
      "uplink",
      R"({ "result" : {"text":"hi\nthere","utterances":[{"text":"hi","end_time":3,"definite":true}]}, "b":1})",
      77);
  ASSERT_TRUE(event.ok());
  // The missing start time becomes 0 in the event's own utterances but stays absent in the raw
  // result.
  EXPECT_EQ(
      write_asr_result_event(*event).dump(),
      R"({"rawResult":{"b":1,"result":{"text":"hi\nthere","utterances":[{"definite":true,"end_time":3,"text":"hi"}]}},)"
      R"("receivedAt":77,"resultText":"hi\nthere","route":"uplink","type":"asr.result",)"
      R"("utterances":[{"definite":true,"end_time":3,"start_time":0,"text":"hi"}]})");
  const auto lines = format_asr_result_lines(*event);
  ASSERT_EQ(lines.size(), 2u);
  // The line break is still a real one at this point; the session tests expect it escaped on
  // standard output.
  EXPECT_EQ(lines[0], "[doubao-asr] result_text route=uplink text=hi\nthere");
  EXPECT_EQ(lines[1], "[doubao-asr] utterance route=uplink definite=true start=0 end=3 text=hi");
  auto empty = parse_asr_result_payload("downlink", "{}", 1);
  // An event without text still gives one line, so .at(0) holds.
  EXPECT_EQ(format_asr_result_lines(*empty).at(0), "[doubao-asr] result_text route=downlink text=");
}

TEST(AsrConnection, ErrorsAndLifecycle) {
  // The status decides whether a refused handshake is fatal: 403 is, 500 is not. A status of 0
  // stands for no HTTP answer, and the message itself is passed on.
  EXPECT_EQ(map_asr_connect_error("refused", 403), "ASR_WS_HANDSHAKE_FAILED|status=403|fatal=true");
  EXPECT_EQ(map_asr_connect_error("refused", 500),
            "ASR_WS_HANDSHAKE_FAILED|status=500|fatal=false");
  EXPECT_EQ(map_asr_connect_error("TLS handshake failed", 0),
            "ASR_WS_CONNECT_FAILED|TLS handshake failed");
  // Text and status outweigh the last argument: the first call gives false although it is true,
  // the second gives true for a 401 although it is false. With neither to go by, the last argument
  // is the answer.
  EXPECT_FALSE(classify_asr_lifecycle("  ASR Idle reached ", 500u, true));
  EXPECT_TRUE(classify_asr_lifecycle("asr idle", 401u, false));
  EXPECT_TRUE(classify_asr_lifecycle("other", std::nullopt, true));
  EXPECT_FALSE(classify_asr_lifecycle("other", std::nullopt, false));
  // Tabs and bytes from 0x80 up are allowed in a header value. Line breaks are not, since they
  // would let a value start a header line of its own, and neither is the control character 0x7F.
  EXPECT_TRUE(check_asr_header_value("abc\tdef\x80").ok());
  EXPECT_EQ(check_asr_header_value("abc\r\nX-Evil: 1").error(),
            "ASR_WS_HEADER_FAILED|failed to parse header value");
  EXPECT_FALSE(check_asr_header_value("a\x7f").ok());
}

}  // namespace
}  // namespace kestrel
