// Checks shared by the session tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ast/recording_channel.h"
#include "ast/session_rig.h"
#include "commands/ast/ast2_timing.h"
#include "lib/command.h"

namespace kestrel::testing {

// Session timing short enough for tests: quick pauses and backoff, few attempts, tight limits.
inline Ast2Timing quick_timing() {
  using namespace std::chrono_literals;
  Ast2Timing t;
  t.pause_after_end = 50ms;
  t.backoff_base = 20ms;
  t.backoff_cap = 200ms;
  t.max_attempts = 5;
  t.connect_limit = 2s;
  t.handshake_limit = 2s;
  t.ready_limit = 2s;
  t.finish_limit = 400ms;
  t.close_limit = 300ms;
  return t;
}

// The session id a start command answered, or "" (and a failed expectation) when it failed.
inline std::string started_id(const CommandResult& result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  if (!result.ok() || !result->is_string()) return "";
  return result->get<std::string>();
}

// The numbers of the audio chunks a connection received, in arrival order.
inline std::vector<int> audio_numbers(const FakeConnection& connection) {
  std::vector<int> out;
  for (const auto& r : connection.requests) {
    if (r.request.event() == 200)
      out.push_back(chunk_number(r.request.source_audio().binary_data()));
  }
  return out;
}

// The session's final event is `final_type`, it is the last one, and nothing follows it for a
// while.
inline void expect_ends_with(const RecordingChannel& channel, const std::string& final_type) {
  ASSERT_TRUE(channel.wait_for_type(final_type)) << "no " << final_type;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto types = channel.types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), final_type);
  std::size_t finals = 0;
  for (const auto& t : types) {
    finals += t == "ast2.session.closed" || t == "ast2.session.failed";
  }
  EXPECT_EQ(finals, 1u) << "exactly one final event";
}

// Events of these types only, in order, ignoring the others.
inline std::vector<std::string> only(const std::vector<std::string>& types,
                                     const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& t : types) {
    for (const auto& w : wanted) {
      if (t == w) out.push_back(t);
    }
  }
  return out;
}

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kestrel::testing
