// The JSON lines a call test reads about the fake speech-translation service: one answered
// utterance, and the connections as the "report" command gives them (times in milliseconds since
// `origin`).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

#include "call/utterance_responder.h"
#include "fakes/fake_ast_service.h"

namespace kestrel::testing {

nlohmann::json answer_json(const UtteranceAnswer& answer);
nlohmann::json translation_connections_json(const FakeAstService& service,
                                            std::chrono::steady_clock::time_point origin);

}  // namespace kestrel::testing
