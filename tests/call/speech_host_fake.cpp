/*
 * Runs fake recognition, synthesis and translation services behind one host, which hands each
 * upgraded connection to a service by its path. For each connection a service asks a factory here
 * for a responder, which answers the client and prints a JSON line as it finishes a piece of work.
 * Recognizers and synthesizers are also registered in a shared `Run`, where the report finds them
 * by connection index and joins their counts and sessions with the services' own records.
 */
#include "call/speech_host_fake.h"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <mutex>

#include "call/recognition_responder.h"
#include "call/synthesis_responder.h"
#include "call/translation_report.h"
#include "call/utterance_responder.h"
#include "fakes/fake_asr_service.h"
#include "fakes/fake_ast_service.h"
#include "fakes/fake_tts_service.h"
#include "fakes/speech_host.h"
#include "fakes/upgraded_stream.h"

namespace kestrel::testing {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Gives 64 lowercase digits for the 32-byte digest, high half of each byte first: 0x0A becomes
// "0a".
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// What the commands and reports need beyond the services' own records.
struct Run {
  std::filesystem::path audio_dir;  // empty: audio is not written out
  // Called from the responders' callbacks without `mutex` held; nothing here serialises the calls,
  // so that is left to the function.
  std::function<void(const Json&)> print;
  // Guards the two maps and `violations`, which the callbacks fill while a report may be reading
  // them.
  std::mutex mutex;
  // Entries are not removed when a connection ends, so a later report can still read its counts.
  std::map<std::size_t, std::shared_ptr<RecognitionResponder>> recognizers;
  std::map<std::size_t, std::shared_ptr<SynthesisResponder>> synthesizers;
  std::vector<std::string> violations;

  void violation(const std::string& text) {
    std::lock_guard lock(mutex);
    violations.push_back(text);
  }
};

// Takes the first full request among the recorded frames: null if none has come, a discarded value
// if its payload is not JSON. Callers that look inside must check for an object first.
Json request_of(const FakeAsrConnection& c) {
  for (const auto& frame : c.frames) {
    if (frame.message_type == 1) return Json::parse(frame.payload, nullptr, false);
  }
  return nullptr;
}

// Empty when there is no usable request or its language is not a string, the same fallback the
// recognizer uses.
std::string language_of(const FakeAsrConnection& c) {
  const Json request = request_of(c);
  if (!request.is_object()) return {};
  const Json language = request.value("/audio/language"_json_pointer, Json(""));
  return language.is_string() ? language.get<std::string>() : std::string();
}

Json recognition_json(const FakeAsrService& asr, Run& run) {
  Json out = Json::array();
  for (std::size_t i = 0; i < asr.connection_count(); ++i) {
    const FakeAsrConnection c = asr.connection(i);
    std::shared_ptr<RecognitionResponder> responder;
    {
      // The lock covers just the lookup; the copied pointer keeps the responder alive while its
      // counters are read. Without a registered recognizer the counts below are reported as 0.
      std::lock_guard lock(run.mutex);
      if (auto it = run.recognizers.find(i); it != run.recognizers.end()) responder = it->second;
    }
    const std::string audio = c.audio();
    Json entry = {{"connection", i},
                  {"target", c.target},
                  {"serverName", c.server_name},
                  {"headers", c.headers},
                  {"request", request_of(c)},
                  {"audioFrames", c.audio_frames()},
                  {"audioBytes", audio.size()},
                  {"audioSha256", sha256_hex(audio)},
                  {"partialsSent", responder ? responder->partials_sent() : 0},
                  {"definitesSent", responder ? responder->definites_sent() : 0},
                  {"clientClosed", c.client_closed},
                  {"ended", c.ended},
                  {"endReason", c.end_reason}};
    // The name must be built the same way as in `make_recognizer`, which opens the file; whether
    // it exists is not checked here.
    if (!run.audio_dir.empty()) {
      entry["audioFile"] = (run.audio_dir / ("recognition-" + std::to_string(i) + ".pcm")).string();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Json synthesis_json(const FakeTtsService& tts, Run& run) {
  Json out = Json::array();
  const auto connections = tts.connections();
  for (std::size_t i = 0; i < connections.size(); ++i) {
    std::shared_ptr<SynthesisResponder> responder;
    {
      std::lock_guard lock(run.mutex);
      if (auto it = run.synthesizers.find(i); it != run.synthesizers.end()) responder = it->second;
    }
    // Stays an empty array for a connection that has no synthesizer registered.
    Json sessions = Json::array();
    if (responder) {
      for (const auto& s : responder->sessions()) {
        sessions.push_back(
            {{"speaker", s.speaker}, {"text", s.text}, {"requestAtUs", s.request_at_us}});
      }
    }
    out.push_back({{"connection", i},
                   {"target", connections[i].target},
                   {"headers", connections[i].headers},
                   {"sessions", std::move(sessions)},
                   {"ended", connections[i].ended}});
  }
  return out;
}

// Builds the responder for one recognition connection and registers it under the index that also
// names its audio file and its report entry. The returned callback shares ownership of responder
// and file, so both last as long as it does.
FakeAsrResponder make_recognizer(std::size_t connection, const std::shared_ptr<UtteranceBook>& book,
                                 Run& run) {
  auto responder = std::make_shared<RecognitionResponder>(
      connection, book, [&run](const RecognizedUtterance& r) {
        run.print({{"recognized",
                    {{"connection", r.connection},
                     {"language", r.language},
                     {"number", r.number},
                     {"text", r.text},
                     {"utteranceMs", r.utterance_ms},
                     {"sentAtUs", wall_micros_now()}}}});
      });
  {
    std::lock_guard lock(run.mutex);
    run.recognizers[connection] = responder;
  }
  std::shared_ptr<std::ofstream> file;
  if (!run.audio_dir.empty()) {
    // Append mode makes an existing file of that name grow instead of being cut to nothing.
    file = std::make_shared<std::ofstream>(
        run.audio_dir / ("recognition-" + std::to_string(connection) + ".pcm"),
        std::ios::binary | std::ios::app);
  }
  return [responder, file](const FakeAsrFrame& frame) {
    // Audio is written and flushed before the frame is answered, so the file already holds an
    // utterance's audio when its "recognized" line is printed.
    if (file && frame.message_type == 2) {
      file->write(frame.payload.data(), static_cast<std::streamsize>(frame.payload.size()));
      file->flush();
    }
    return (*responder)(frame);
  };
}

// The counter is shared by all synthesis connections, while violations are stored with the
// connection's index, as in "synthesis connection 2: ...".
FakeTtsResponder make_synthesizer(std::size_t connection,
                                  const std::shared_ptr<std::atomic<std::uint64_t>>& counter,
                                  Run& run) {
  auto responder = std::make_shared<SynthesisResponder>(
      connection, counter,
      [&run](const SynthesizedSpeech& s) {
        run.print({{"synthesized",
                    {{"connection", s.connection},
                     {"speaker", s.session.speaker},
                     {"text", s.session.text},
                     {"frequencyHz", s.frequency_hz},
                     {"speechMs", s.speech_ms},
                     {"requestAtUs", s.session.request_at_us},
                     {"firstAudioSentAtUs", s.first_audio_sent_at_us},
                     {"lastAudioSentAtUs", s.last_audio_sent_at_us}}}});
      },
      [&run, connection](const std::string& text) {
        run.violation("synthesis connection " + std::to_string(connection) + ": " + text);
      });
  {
    std::lock_guard lock(run.mutex);
    run.synthesizers[connection] = responder;
  }
  return [responder](const FakeTtsClientFrame& frame) { return (*responder)(frame); };
}

}  // namespace

struct SpeechHostFake::State {
  explicit State(const TestCertificateAuthority& authority)
      : host(authority), asr(authority), tts(authority), ast(authority) {}
  // Declared first and so destroyed last, because the callbacks held by the services refer to it.
  Run run;
  Clock::time_point origin = Clock::now();
  // The sockets the services adopt belong to the host's I/O context: it goes last.
  SpeechHost host;
  // Each service keeps a port of its own as well; only the host's is used.
  FakeAsrService asr;
  FakeTtsService tts;
  FakeAstService ast;
  // Numbers the recognition sentences only; it is kept here so that `restart_numbering` can reach
  // it.
  std::shared_ptr<UtteranceBook> sentences = std::make_shared<UtteranceBook>();
};

// Prepares the options, then the scripts, then the routes, and starts the host last, so that no
// connection can arrive at a service without its responder factory.
SpeechHostFake::SpeechHostFake(const TestCertificateAuthority& authority, Options options)
    : state_(std::make_unique<State>(authority)) {
  Run& run = state_->run;
  run.audio_dir = std::move(options.audio_dir);
  run.print = std::move(options.print);
  // Must precede the first recognizer, since opening a file does not create its directory; an
  // existing directory is accepted.
  if (!run.audio_dir.empty()) std::filesystem::create_directories(run.audio_dir);

  auto sentences = state_->sentences;
  state_->asr.set_default_script(
      {fake_asr::expect_request(), fake_asr::answer_with([sentences, &run](std::size_t i) {
         return make_recognizer(i, sentences, run);
       })});
  auto utterances = std::make_shared<std::atomic<std::uint64_t>>(0);
  state_->tts.set_default_script({fake_tts::answer()});
  state_->tts.set_responder(
      [utterances, &run](std::size_t i) { return make_synthesizer(i, utterances, run); });
  // Translation has a book of its own, so its numbers neither use up nor restart with those of
  // recognition.
  auto answers = std::make_shared<UtteranceBook>();
  FakeScript translation = fake::ready();
  translation.push_back(fake::answer_with([answers, &run](std::size_t i) -> FakeResponder {
    auto responder =
        std::make_shared<UtteranceResponder>(i, answers, [&run](const UtteranceAnswer& a) {
          run.print({{"answer", answer_json(a)}});
        });
    return [responder](const ast2::Ast2Request& r) { return (*responder)(r); };
  }));
  state_->ast.set_default_script(translation);

  auto& asr = state_->asr;
  auto& tts = state_->tts;
  auto& ast = state_->ast;
  // The stream's ownership moves to the service, which handles the connection from then on.
  state_->host.route("/api/v3/sauc/bigmodel_async",
                     [&asr](std::unique_ptr<UpgradedStream> u) { asr.adopt(std::move(u)); });
  state_->host.route("/api/v3/tts/bidirection",
                     [&tts](std::unique_ptr<UpgradedStream> u) { tts.adopt(std::move(u)); });
  state_->host.route("/api/v4/ast/v2/translate",
                     [&ast](std::unique_ptr<UpgradedStream> u) { ast.adopt(std::move(u)); });
  state_->host.start();
}

// Defined here because destroying the `unique_ptr` needs the complete `State`.
SpeechHostFake::~SpeechHostFake() = default;

std::uint16_t SpeechHostFake::port() const { return state_->host.port(); }

// Gathers the violations into one list, with a prefix naming the service; those of the host carry
// none, and those in `run` got theirs when they were recorded.
Json SpeechHostFake::report() const {
  Run& run = state_->run;
  Json violations = state_->host.violations();
  for (const auto& v : state_->asr.violations()) violations.push_back("recognition " + v);
  for (const auto& v : state_->tts.violations()) violations.push_back("synthesis " + v);
  for (const auto& v : state_->ast.violations()) violations.push_back("translation " + v);
  {
    std::lock_guard lock(run.mutex);
    for (const auto& v : run.violations) violations.push_back(v);
  }
  return {{"nowUs", wall_micros_now()},
          {"recognition", recognition_json(state_->asr, run)},
          {"synthesis", synthesis_json(state_->tts, run)},
          {"translation", translation_connections_json(state_->ast, state_->origin)},
          {"violations", std::move(violations)}};
}

// Matches the language exactly: "zh" does not cut a "zh-CN" connection, although the recognizer
// treats both as Chinese. An empty string matches connections whose request is still to come or
// names no language.
std::size_t SpeechHostFake::cut_recognition(const std::string& language) {
  return state_->asr.drop_connections(
      [&](const FakeAsrConnection& c) { return language_of(c) == language; });
}

// Sentences after this call can repeat texts given before it.
void SpeechHostFake::restart_numbering() { state_->sentences->restart(); }

// Cuts the connections of all three services and returns the sum of their counts; the host keeps
// listening.
std::size_t SpeechHostFake::drop() {
  return state_->asr.drop_connections([](const FakeAsrConnection&) { return true; }) +
         state_->tts.drop_connections() + state_->ast.drop_connections();
}

}  // namespace kestrel::testing
