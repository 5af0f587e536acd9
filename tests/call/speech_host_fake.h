// The fake speech host of a cascade call: one TLS listener on 127.0.0.1 (ephemeral port) with a
// certificate from a test authority, serving by the upgrade request's path
//   /api/v3/sauc/bigmodel_async  streaming recognition (utterances found by energy)
//   /api/v3/tts/bidirection      bidirectional synthesis (each session spoken as a tone)
//   /api/v4/ast/v2/translate     speech translation (as the call test's fake service)
// and refusing any other path with 404. As a process (speech_host_fake_main.cpp) it talks to the
// test in JSON lines: {"listening": ...}
// once, {"recognized": ...} per definite result written, {"synthesized": ...} per session whose
// last audio frame is written, {"answer": ...} per translated utterance; and it answers the
// commands it reads on standard input:
//   report                     the connections and protocol violations so far -> {"report": ...}
//   cut-recognition LANGUAGE   cut the open recognition connections whose request names this
//                              language (empty matches empty)               -> {"cut": n}
//   drop                       cut every open connection                    -> {"dropped": n}
//   restart-numbering          recognised sentences count from 1 again, so a second call can say
//                              what the first said                           -> {"restarted": true}
//   quit                       (or end of input) stop
// Cuts close TCP without TLS or WebSocket goodbyes. Times ending in AtUs are microseconds since
// the Unix epoch on the system clock. With --audio-dir DIR, each recognition connection's audio is
// also appended to DIR/recognition-<connection>.pcm as it arrives.
//
// Connections are numbered per service from 0. The k that sets a synthesized utterance's length
// counts from 1 (the first utterance of a run is 750 ms long). An utterance takes its number, and
// its first partial result goes out, once 300 ms of it are voiced (so noise leaves no gap in the
// numbering); later partials follow on voiced chunks at least 400 ms apart. Synthesized audio is
// written as fast as the connection takes it, in 40 ms chunks. A format other than "pcm" is noted
// as a violation and answered with PCM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/test_certificate_authority.h"

namespace kestrel::testing {

// Lives until the process ends: a connection still open when it goes may touch it.
class SpeechHostFake {
 public:
  struct Options {
    std::filesystem::path audio_dir;  // empty: the audio is not written out
    // Gets every event line ({"recognized": ...}, {"synthesized": ...}, {"answer": ...}), from
    // the services' threads.
    std::function<void(const nlohmann::json&)> print;
  };

  SpeechHostFake(const TestCertificateAuthority& authority, Options options);
  ~SpeechHostFake();
  SpeechHostFake(const SpeechHostFake&) = delete;
  SpeechHostFake& operator=(const SpeechHostFake&) = delete;

  std::uint16_t port() const;
  // What the "report" command prints under "report".
  nlohmann::json report() const;
  // The open recognition connections whose request names `language` are cut; answers how many.
  std::size_t cut_recognition(const std::string& language);
  // Every open connection is cut; answers how many.
  std::size_t drop();
  // The recognised sentences that follow are numbered from 1 again.
  void restart_numbering();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrel::testing
