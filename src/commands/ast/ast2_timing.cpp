/*
 * Holds one timing value for the whole process behind a mutex and gives out copies, so a caller's
 * copy stays as it was when the value is later replaced.
 */
#include "commands/ast/ast2_timing.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace kestrel {
namespace {

std::mutex timing_mutex;
Ast2Timing current_timing;

}  // namespace

Ast2Timing ast2_timing() {
  std::lock_guard lock(timing_mutex);
  return current_timing;
}

std::chrono::milliseconds ast2_backoff_delay(const Ast2Timing& timing, std::uint32_t attempt) {
  // Attempt 0 counts as 1, and the exponent stops at 4 so the shift stays small: attempt 5 gives
  // 400 * 16 = 6400 ms, cut to the 4000 ms cap.
  const std::uint32_t k = std::min<std::uint32_t>(std::max<std::uint32_t>(attempt, 1) - 1, 4);
  return std::min(timing.backoff_base * (1u << k), timing.backoff_cap);
}

std::optional<std::chrono::milliseconds> apply_ast2_renewal_for_automation() {
  const char* text = std::getenv("KESTREL2_AST2_RENEWAL_MS");
  if (!text) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // Empty text and trailing characters are refused; an overflowing number saturates and so falls
  // out of range.
  if (end == text || *end != '\0' || ms < 1'000 || ms > 150'000) return std::nullopt;
  std::lock_guard lock(timing_mutex);
  current_timing.renewal = std::chrono::milliseconds(ms);
  return current_timing.renewal;
}

ScopedAst2TimingForTests::ScopedAst2TimingForTests(const Ast2Timing& timing) {
  std::lock_guard lock(timing_mutex);
  previous_ = current_timing;
  current_timing = timing;
}

ScopedAst2TimingForTests::~ScopedAst2TimingForTests() {
  std::lock_guard lock(timing_mutex);
  current_timing = previous_;
}

}  // namespace kestrel
