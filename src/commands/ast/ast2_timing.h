// The session's fixed timing: renewal, pauses, backoff, attempts and the time limits of a connect.
// Operators cannot change these; tests shorten them through ScopedAst2TimingForTests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestrel {

struct Ast2Timing {
  std::chrono::milliseconds renewal{150'000};
  std::chrono::milliseconds pause_after_end{250};
  std::chrono::milliseconds backoff_base{400};
  std::chrono::milliseconds backoff_cap{4'000};
  std::uint32_t max_attempts = 120;
  // Resolving and the TCP connect; the TLS and WebSocket handshakes; sending StartSession and
  // waiting for SessionStarted. An expired limit fails the attempt like any connect failure.
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds handshake_limit{10'000};
  std::chrono::milliseconds ready_limit{15'000};
  // A ready transport whose service answers neither data nor a ping for this long has dropped
  // (the service may keep its socket open): it is reconnected like any lost transport.
  std::chrono::milliseconds idle_limit{15'000};
  // Letting a ready transport go (a stop, a renewal): how long FinishSession, with the audio
  // queued before it, may take to be written; then how long the service may take to answer the
  // closing handshake. A service that no longer reads holds a stop up for no longer than these.
  std::chrono::milliseconds finish_limit{1'000};
  std::chrono::milliseconds close_limit{500};
  // How much captured audio waits for the next transport while a renewal or a reconnect is under
  // way; older audio is dropped.
  std::chrono::milliseconds audio_carry_limit{5'000};
};

// The timing a session takes at its start.
Ast2Timing ast2_timing();

// 400, 800, 1600, 3200, then 4000 ms for attempts 1, 2, 3, 4, 5 and later (base and cap scaled
// with the timing).
std::chrono::milliseconds ast2_backoff_delay(const Ast2Timing& timing, std::uint32_t attempt);

// A whole-program test cannot wait 150 s for each renewal: when the program runs for automation
// (and only then), KESTREL2_AST2_RENEWAL_MS (1,000 to 150,000) sets the renewal interval of every
// session it starts. Answers the interval taken, if any.
std::optional<std::chrono::milliseconds> apply_ast2_renewal_for_automation();

// Replaces the timing of sessions started while it lives. For tests only.
class ScopedAst2TimingForTests {
 public:
  explicit ScopedAst2TimingForTests(const Ast2Timing& timing);
  ~ScopedAst2TimingForTests();
  ScopedAst2TimingForTests(const ScopedAst2TimingForTests&) = delete;
  ScopedAst2TimingForTests& operator=(const ScopedAst2TimingForTests&) = delete;

 private:
  Ast2Timing previous_;
};

}  // namespace kestrel
