// The native path's own latency with both routes running against the fake service on loopback:
//   upload: from a chunk's completion on the capture thread to its arrival at the service (so it
//           also counts the service side's TLS and message decoding);
//   speech: from a speech message leaving the service to its first frames entering the route's
//           output device buffer.
// The devices are the in-memory ones on a clock running 20 times faster than the wall clock, so
// that a few thousand chunks pass in a short run; the per-chunk work is the real one.
//
//   ast_latency_bench [chunks per route]      (default 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ast/session_rig.h"
#include "commands/ast/ast2_timing.h"
#include "logging/session_log.h"

namespace {

using namespace kestrel;
using namespace kestrel::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClockSpeed = 20;

struct Figures {
  std::size_t count = 0;
  double median_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

Figures summarize(std::vector<double> samples) {
  Figures f;
  f.count = samples.size();
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.median_ms = samples[samples.size() / 2];
  f.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  f.max_ms = samples.back();
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-48s n=%-6zu median=%.3f ms  p99=%.3f ms  max=%.3f ms\n", what, f.count,
              f.median_ms, f.p99_ms, f.max_ms);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::clamp(std::atoi(argv[1]), 50, 2000) : 2000;
  // Plain log lines would measure the terminal; they go nowhere here.
  std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
  (void)quiet;

  SessionRig rig(chunks + 20, kClockSpeed);

  // Capture: the real time at which each 10 ms packet was taken off the device, per endpoint.
  std::mutex mutex;
  std::map<std::string, std::vector<Clock::time_point>> packets;
  std::map<std::string, std::vector<Clock::time_point>> renders;
  std::map<int, Clock::time_point> arrivals;  // chunk number -> arrival at the service
  rig.audio().on_capture([&](const std::string& endpoint, std::uint32_t) {
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    packets[endpoint].push_back(now);
  });
  rig.audio().on_render([&](const std::string& endpoint, std::uint32_t) {
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    renders[endpoint].push_back(now);
  });
  rig.service().on_audio([&](const ast2::Ast2Request& request) {
    auto now = Clock::now();
    int number = chunk_number(request.source_audio().binary_data());
    std::lock_guard lock(mutex);
    arrivals.emplace(number, now);
  });

  // Speech: one long sentence of 20 ms pieces, a piece every 10 ms of wall time (200 ms of device
  // time), so each piece finds the device buffer drained and its first write marks its arrival.
  const std::string piece(480 * 4, '\0');
  FakeScript speaking = {fake::expect_start(), fake::started(), fake::wait_audio(1),
                         fake::sentence_start()};
  for (int i = 0; i < chunks; ++i) {
    speaking.push_back(fake::speech(piece));
    speaking.push_back(fake::pause(10ms));
  }
  speaking.push_back(fake::sentence_end());
  rig.service().set_default_script(speaking);

  auto up = std::make_shared<RecordingChannel>();
  auto down = std::make_shared<RecordingChannel>();
  auto up_id = rig.start(rig.uplink_config(), up);
  auto down_id = rig.start(rig.downlink_config(), down);
  if (!up_id || !down_id) {
    std::fprintf(stderr, "start failed: %s\n",
                 !up_id ? up_id.error().c_str() : down_id.error().c_str());
    return 1;
  }
  const auto until = Clock::now() + std::chrono::milliseconds(chunks * 12 + 10'000);
  while (Clock::now() < until) {
    if (up->of_type("ast2.tts.playback_completed").size() == 1 &&
        down->of_type("ast2.tts.playback_completed").size() == 1) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  (void)rig.stop_all();

  std::lock_guard lock(mutex);
  std::vector<double> upload;
  for (const auto& [endpoint, step] :
       std::map<std::string, int>{{kOperatorMicrophone, 1}, {kCableOutput, -1}}) {
    const auto& times = packets[endpoint];
    for (int k = 0; k < chunks; ++k) {
      const std::size_t completing =
          static_cast<std::size_t>(k + 1) * 20 - 1;  // 20 packets a chunk
      auto arrived = arrivals.find((k + 1) * step);
      if (completing >= times.size() || arrived == arrivals.end()) continue;
      upload.push_back(ms_between(times[completing], arrived->second));
    }
  }

  std::vector<double> speech;
  for (const auto& connection : rig.service().connections()) {
    // The route shows in the numbers of the audio it uploads (negative on the downlink).
    const char* endpoint = nullptr;
    for (const auto& r : connection.requests) {
      const int number = chunk_number(r.request.source_audio().binary_data());
      if (r.request.event() != 200 || number == 0) continue;
      endpoint = number < 0 ? kOperatorHeadphones : kCableInput;
      break;
    }
    if (!endpoint) continue;
    const auto& writes = renders[endpoint];
    bool first = true;
    for (const auto& sent : connection.sent) {
      if (sent.event != 352) continue;
      if (first) {  // the sentence's first piece also opens the playback stream
        first = false;
        continue;
      }
      auto next = std::lower_bound(writes.begin(), writes.end(), sent.at);
      if (next != writes.end()) speech.push_back(ms_between(sent.at, *next));
    }
  }

  std::fprintf(stderr, "speech translation native path, both routes, %d chunks per route\n",
               chunks);
  std::FILE* out = stderr;
  std::fflush(out);
  (void)std::freopen("/dev/stderr", "w", stdout);
  print("capture completion -> arrival at the service", summarize(upload));
  print("speech message sent -> output device buffer", summarize(speech));
  return 0;
}
