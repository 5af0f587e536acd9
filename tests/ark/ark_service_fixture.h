// What the translation command's tests against the chat-completions stand-in share: a key that
// must show up nowhere but in its header, a service with short time limits, a valid request for
// it, and running the command to its end on the runtime with its log lines collected.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ast/trusted_authority.h"
#include "commands/ark/ark_service.h"
#include "commands/ark/ark_translate_command.h"
#include "lib/runtime.h"

namespace kestrel::testing {

inline constexpr const char* kKey = "sk-live-7f3a9c1e-unique-marker";

inline boost::asio::awaitable<void> settle(boost::asio::awaitable<CommandResult> work,
                                           std::promise<CommandResult>* done) {
  done->set_value(co_await std::move(work));
}

// Runs a command coroutine on the runtime and waits for its result.
inline CommandResult run_to_end(boost::asio::awaitable<CommandResult> work) {
  std::promise<CommandResult> done;
  auto result = done.get_future();
  boost::asio::co_spawn(runtime::io(), settle(std::move(work), &done), boost::asio::detached);
  return result.get();
}

struct Outcome {
  CommandResult result = fail("not run");
  std::vector<std::string> lines;

  std::string text() const { return result ? to_compact_json(*result) : result.error(); }
};

class ArkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)trusted_authority();
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    setenv("ARK_API_KEY", kKey, 1);
  }
  void TearDown() override { unsetenv("ARK_API_KEY"); }

  ArkService service_for(const std::string& endpoint) {
    ArkService service{endpoint, "ep-test", {}};
    service.limits.connect = std::chrono::milliseconds(2000);
    service.limits.request = std::chrono::milliseconds(4000);
    return service;
  }

  ArkStableSourceCommandRequest request_for(const ArkService& service,
                                            std::string text = "We can ship next week.") {
    return {service.endpoint,
            service.endpoint_id,
            "downlink",
            std::move(text),
            "utterance_definite",
            1000,
            2400,
            "downlink:1000:2400:k1",
            "zh-CN"};
  }

  Outcome run(ArkStableSourceCommandRequest request, ArkService service) {
    Outcome outcome;
    std::mutex lock;
    auto log = [&](const std::string& line) {
      std::lock_guard guard(lock);
      outcome.lines.push_back(line);
    };
    outcome.result = run_to_end(translate_stable_source(request, service, log));
    return outcome;
  }
};

}  // namespace kestrel::testing
