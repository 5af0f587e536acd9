// A translation service that accepts requests and never answers must cost nothing that audio
// needs: with twenty translations hanging, the blocking pool (where synthesis appends and
// finishes, capture starts and recognition stops run) still serves all its threads at once, and a
// recognition session starts and stops in its normal time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "ark/ark_service_fixture.h"
#include "ark/fake_ark_service.h"
#include "asr/asr_session_rig.h"
#include "ast/recording_channel.h"
#include "lib/runtime.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::ArkServiceTest;
using testing::FakeArkService;

constexpr std::size_t kHangingTranslations = 20;
constexpr std::size_t kBlockingThreads = 16;

boost::asio::awaitable<void> translate_into(ArkStableSourceCommandRequest request,
                                            ArkService service, std::promise<CommandResult>* done) {
  done->set_value(
      co_await translate_stable_source(std::move(request), std::move(service), [](auto&) {}));
}

boost::asio::awaitable<void> run_on_pool(std::function<bool()> work, std::promise<bool>* done) {
  done->set_value(co_await runtime::run_blocking(std::move(work)));
}

// Whether `count` tasks on the blocking pool ran side by side: each waits, up to `limit`, until
// all of them have started, which only happens when `count` threads are free at once.
bool pool_serves_side_by_side(std::size_t count, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable all_started;
  std::size_t started = 0;
  std::vector<std::promise<bool>> met(count);
  for (auto& promise : met) {
    std::function<bool()> work = [&] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      return all_started.wait_for(lock, limit, [&] { return started == count; });
    };
    boost::asio::co_spawn(runtime::io(), run_on_pool(std::move(work), &promise),
                          boost::asio::detached);
  }
  bool all = true;
  for (auto& promise : met) all = promise.get_future().get() && all;
  return all;
}

TEST_F(ArkServiceTest, HangingTranslationsLeaveTheBlockingPoolAndRecognitionFree) {
  (void)testing::asr_service();  // names the speech host before any session reads it
  std::optional<FakeArkService> fake(std::in_place);
  Json silent = Json::array();
  for (std::size_t i = 0; i < kHangingTranslations; ++i) silent.push_back({{"action", "hang"}});
  fake->script(silent);
  auto service = service_for(fake->endpoint());
  service.limits.request = 30s;  // never reached: closing the fake ends the requests

  std::vector<std::promise<CommandResult>> translations(kHangingTranslations);
  for (auto& promise : translations) {
    boost::asio::co_spawn(runtime::io(), translate_into(request_for(service), service, &promise),
                          boost::asio::detached);
  }
  std::vector<std::future<CommandResult>> answers;
  for (auto& promise : translations) answers.push_back(promise.get_future());
  // All twenty are in flight together: none waits for a thread behind the others.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fake->requests().size() < kHangingTranslations &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(fake->requests().size(), kHangingTranslations);

  EXPECT_TRUE(pool_serves_side_by_side(kBlockingThreads, 5s));

  testing::AsrSessionRig rig;
  auto channel = std::make_shared<testing::RecordingChannel>();
  auto started = rig.start(rig.uplink_config(), channel);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(channel->wait_for_type("asr.audio_sent", 2));
  const auto stop_began = std::chrono::steady_clock::now();
  auto stopped = rig.stop(started->get<std::string>());
  const auto stop_took = std::chrono::steady_clock::now() - stop_began;
  EXPECT_TRUE(stopped.ok());
  EXPECT_LT(stop_took, 1500ms);

  for (auto& answer : answers) {
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "a hanging request ended early";
  }
  // A service that goes away fails each request instead of leaving it open.
  fake.reset();
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto result = answer.get();
    EXPECT_FALSE(result.ok());
  }
}

}  // namespace
}  // namespace kestrel
