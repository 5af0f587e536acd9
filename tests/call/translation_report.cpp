/*
 * Turns the fake translation service's records into JSON: one answered utterance, or the list of
 * connections with what each sent and when. Connection times are milliseconds from an origin the
 * caller passes, on the steady clock, so they serve for intervals and not as dates. Keys for
 * things that have not happened are left out.
 */
#include "call/translation_report.h"

namespace kestrel::testing {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

Json answer_json(const UtteranceAnswer& a) {
  return {{"connection", a.connection},          {"sourceLanguage", a.source_language},
          {"targetLanguage", a.target_language}, {"number", a.number},
          {"sourceText", a.source_text},         {"translationText", a.translation_text},
          {"utteranceMs", a.utterance_ms},       {"speechMs", a.speech_ms},
          {"frequencyHz", a.frequency_hz},       {"speechFormat", a.speech_format}};
}

Json translation_connections_json(const FakeAstService& service, Clock::time_point origin) {
  const auto ms = [origin](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count();
  };
  Json connections = Json::array();
  for (const FakeConnection& c : service.connections()) {
    Json entry = {{"target", c.target},
                  {"serverName", c.server_name},
                  {"upgraded", c.upgraded},
                  {"startedSent", c.started_sent},
                  {"ended", c.ended},
                  {"endReason", c.end_reason},
                  {"audioRequests", c.count_events(200)},
                  {"finishRequests", c.count_events(102)}};
    // A header the client did not send appears as null, so the key is there either way.
    for (const char* header : {"X-Api-Key", "X-Api-Resource-Id", "X-Api-Connect-Id"}) {
      auto it = c.headers.find(header);
      entry["headers"][header] = it == c.headers.end() ? Json() : Json(it->second);
    }
    // The first request describes the session; a connection without requests has none of these
    // keys.
    if (!c.requests.empty()) {
      const auto& start = c.requests.front().request;
      entry["sessionId"] = start.request_meta().session_id();
      entry["sourceLanguage"] = start.request().source_language();
      entry["targetLanguage"] = start.request().target_language();
      entry["mode"] = start.request().mode();
    }
    // The audio received, in milliseconds of 16 kHz 16-bit mono: set against the time it spans,
    // it shows how much of the speaker's stream never arrived.
    std::uint64_t audio_bytes = 0;
    Json arrivals = Json::array();
    for (const auto& r : c.requests) {
      if (r.request.event() != 200) continue;
      // Set once by the first audio request, while lastAudioAtMs is overwritten by each one.
      if (!entry.contains("firstAudioAtMs")) entry["firstAudioAtMs"] = ms(r.received_at);
      entry["lastAudioAtMs"] = ms(r.received_at);
      audio_bytes += r.request.source_audio().binary_data().size();
      arrivals.push_back(ms(r.received_at));
    }
    // 16 samples of 2 bytes make 32 bytes per millisecond: 3200 bytes give 100, and a remainder is
    // dropped.
    entry["audioMs"] = audio_bytes / 32;
    entry["audioArrivalsMs"] = std::move(arrivals);
    if (c.ended) entry["endedAtMs"] = ms(c.ended_at);
    connections.push_back(std::move(entry));
  }
  return connections;
}

}  // namespace kestrel::testing
