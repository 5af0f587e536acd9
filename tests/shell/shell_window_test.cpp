// The window shell in a real window: a shell built by the test, serving the test's own page
// (window_test_page/), whose script drives the scenario and reports what it saw through the
// command bridge. Needs an X display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/command_args.h"
#include "platform/shell/shell.h"
#include "support/temp_dir.h"

namespace kestrel::testing {
// Scenario::run passes the address of this table to the shell, so the reference must stay valid
// for as long as the shell runs.
const platform::PageAssets& window_test_page();
}

namespace {

using namespace kestrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Four threads with 250 sends each make 1000 events; the burst command and the test that checks
// its report both count with these two constants.
constexpr int kBurstThreads = 4;
constexpr int kBurstPerThread = 250;
const char* const kIdentifier = "com.kestrel2.shell-test";

// Serves both as the shell's configuration and as the value the page's report is compared with, so
// the two cannot drift apart.
const Json& test_deployment() {
  static const Json deployment = {{"speechHost", "speech.test:8443"}, {"arkHost", "ark.test"}};
  return deployment;
}

// Everything the scenario leaves behind for the tests to check.
struct Outcome {
  // Keyed by the name the page gives; a second report under the same key replaces the first.
  std::map<std::string, Json> reports;
  bool setup_ran = false;
  // Copied from setup_ran when the first command arrives. Looking at setup_ran after the run could
  // not tell which of the two came first.
  bool setup_ran_before_first_command = false;
  std::optional<fs::path> app_data_dir;
  bool old_channel_went_dead = false;  // the flood on the held channel stopped by itself
  // Empty until the after_reload command runs, so "never tried" stays distinct from "tried and
  // refused".
  std::optional<bool> old_send_after_reload;
  bool finished = false;
  int run_result = -1;
};

// Holds the native side of the scenario. The page sends commands, handle() acts on them and fills
// outcome_, and run() returns it once the event loop has ended. mutex_ guards outcome_ and
// first_command_seen_; held_ and workers_ are changed by the handler without it, which relies on
// commands being handled one at a time.
class Scenario {
 public:
  Outcome run() {
    // Declared before the shell and so destroyed after it: XDG_DATA_HOME points into this folder
    // for the whole run. The variable is set before the build so that the start-up hook already
    // sees it.
    kestrel::testing::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);

    platform::ShellConfig config;
    config.identifier = kIdentifier;
    config.package = PackageInfo{"窗口测试", "1.2.3"};
    config.window.title = "窗口测试";
    config.assets = &kestrel::testing::window_test_page();
    config.deployment = test_deployment();

    // Both callbacks capture `this`, which is sound because the shell is a local of run() and ends
    // before the Scenario does.
    auto shell = platform::Shell::build(
        config,
        [this](std::string name, Json args, ChannelResolver channels, ReplyFn reply) {
          return handle(std::move(name), std::move(args), std::move(channels), std::move(reply));
        },
        [this](const AppHandle& app) {
          std::lock_guard lock(mutex_);
          outcome_.setup_ran = true;
          if (auto dir = app.app_data_dir(); dir) outcome_.app_data_dir = *dir;
        });
    // Returns before the watchdog starts, since leaving with an unjoined std::thread would
    // terminate the process. The untouched defaults (finished false, run_result -1) then fail the
    // first test as well.
    if (!shell) {
      ADD_FAILURE() << "the shell could not be built: " << shell.error();
      return outcome_;
    }

    // run() blocks this thread until the window closes, so only another thread can end a run whose
    // page hangs. The predicate covers a run that finishes before the wait begins.
    std::thread watchdog([this] {
      std::unique_lock lock(mutex_);
      if (!finished_.wait_for(lock, 90s, [this] { return outcome_.finished; })) {
        std::fprintf(stderr, "the test page never finished; its reports so far:\n");
        for (const auto& [key, value] : outcome_.reports) {
          std::fprintf(stderr, "  %s: %s\n", key.c_str(), value.dump().substr(0, 2000).c_str());
        }
        // Leaves without running destructors or exit handlers, because the thread inside the event
        // loop cannot be joined.
        std::_Exit(1);
      }
    });
    // Called without holding mutex_, because the commands handled during the loop take that lock
    // themselves.
    int result = (*shell)->run();
    {
      std::lock_guard lock(mutex_);
      outcome_.run_result = result;
      // Set under the lock so that the watchdog cannot check the flag, miss the notification and
      // then sleep out its 90 seconds.
      outcome_.finished = true;
    }
    finished_.notify_all();
    watchdog.join();
    for (auto& worker : workers_) worker.join();
    return outcome_;
  }

 private:
  // The result says whether the command is known, not whether it succeeded. After false the page
  // gets "Command nope not found"; after true an answer must come from `reply`, now or later, or
  // the shell answers with an error.
  bool handle(const std::string& name, Json args, ChannelResolver channels, ReplyFn reply) {
    CommandArgs command(name, std::move(args), std::move(channels));
    {
      // The lock ends with this block: std::mutex is not recursive, and the "report" branch below
      // locks it again.
      std::lock_guard lock(mutex_);
      if (!first_command_seen_) {
        first_command_seen_ = true;
        outcome_.setup_ran_before_first_command = outcome_.setup_ran;
      }
    }
    if (name == "report") {
      std::lock_guard lock(mutex_);
      outcome_.reports[command.text("key").value()] = command.value("value").value();
      reply(true, "null");
    } else if (name == "burst") {
      burst(command.channel("onEvent").value(), std::move(reply));
    } else if (name == "throws") {
      throw std::runtime_error("boom");
    } else if (name == "throws_non_standard") {
      // Not derived from std::exception, so there is no message to pass on and the page is told
      // "unknown failure".
      throw 42;
    } else if (name == "drops_reply") {
      // Handled, yet never answered.
    } else if (name == "replies_twice") {
      reply(true, "1");
      // This answer is dropped; the page is expected to see the value 1.
      reply(true, "2");
    } else if (name == "replies_later") {
      // The thread keeps its own copy of reply, so the call does not count as ended unanswered
      // when handle() returns before the answer is given.
      workers_.emplace_back([reply] {
        std::this_thread::sleep_for(50ms);
        reply(true, "\"later\"");
      });
    } else if (name == "answer_not_json") {
      reply(true, "{not json");
    } else if (name == "wants_channel") {
      auto channel = command.channel("onEvent");
      reply(channel.ok(), channel.ok() ? "null" : channel.error());
    } else if (name == "hold") {
      // Storing the end keeps the channel open after this call, so that it can be tried again once
      // the page has reloaded.
      held_ = command.channel("onEvent").value();
      held_->send(Json{{"kind", "before-reload"}});
      reply(true, "null");
    } else if (name == "keep_sending_on_held") {
      // The sending goes on in its own thread and the answer follows at once, which leaves the
      // page free to reload while events are still being sent.
      keep_sending_on_held();
      reply(true, "null");
    } else if (name == "after_reload") {
      after_reload(command);
      reply(true, "null");
    } else if (name == "finish") {
      reply(true, "null");
    } else {
      return false;
    }
    return true;
  }

  // Several threads send at once; each send happens under one lock that also numbers it, so the
  // numbers are the order in which the sends happened.
  void burst(EventChannelPtr channel, ReplyFn reply) {
    // Runs in a worker so that handle() can return while events are still being sent. The senders
    // use `order` and `next` by reference, which is valid because they are joined before those
    // locals go away.
    workers_.emplace_back([channel, reply] {
      std::mutex order;
      int next = 0;
      std::vector<std::thread> senders;
      for (int t = 0; t < kBurstThreads; ++t) {
        senders.emplace_back([&, t] {
          for (int k = 0; k < kBurstPerThread; ++k) {
            std::lock_guard lock(order);
            channel->send(Json{{"seq", next++}, {"thread", t}, {"k", k}});
            if (k % 50 == 0) std::this_thread::yield();
          }
        });
      }
      for (auto& sender : senders) sender.join();
      reply(true, std::to_string(kBurstThreads * kBurstPerThread));
    });
  }

  // Sends on the held channel until the shell reports it dead (the page reloads meanwhile).
  void keep_sending_on_held() {
    // The thread gets its own copy of the pointer, which keeps the channel end alive whatever
    // happens to held_.
    flood_ = std::thread([this, held = held_] {
      // Shorter than the watchdog's 90 seconds: if the channel never goes dead the loop gives up,
      // old_channel_went_dead stays false, and a test can report that instead of the process being
      // ended.
      auto deadline = std::chrono::steady_clock::now() + 30s;
      for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        if (!held->send(Json{{"kind", "old"}, {"n", n}})) {
          std::lock_guard lock(mutex_);
          outcome_.old_channel_went_dead = true;
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  void after_reload(const CommandArgs& command) {
    // Joined before mutex_ is taken, because the flood thread needs that lock to record that the
    // channel died; the other order could deadlock.
    if (flood_.joinable()) flood_.join();
    {
      std::lock_guard lock(mutex_);
      outcome_.old_send_after_reload = held_->send(Json{{"kind", "old"}, {"n", -1}});
    }
    for (const char* key : {"first", "second", "third"}) {
      command.channel(key).value()->send(Json{{"kind", "fresh"}});
    }
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  Outcome outcome_;
  bool first_command_seen_ = false;
  EventChannelPtr held_;
  std::thread flood_;
  std::vector<std::thread> workers_;  // joined after the event loop has ended
};

// The scenario runs once per process, on the main thread, when the first test asks for it.
const Outcome& outcome() {
  // A function-local static: the first call runs the whole scenario, and later calls return the
  // stored result.
  static const Outcome result = Scenario().run();
  return result;
}

const Json& report(const std::string& key) {
  // Static because a reference to it is returned.
  static const Json missing;
  auto it = outcome().reports.find(key);
  if (it == outcome().reports.end()) {
    ADD_FAILURE() << "the page did not report " << key;
    return missing;
  }
  return it->second;
}

TEST(ShellWindow, TheEventLoopEndsWhenThePageClosesTheLastWindow) {
  EXPECT_TRUE(outcome().finished);
  EXPECT_EQ(outcome().run_result, 0);
  // GoogleTest evaluates the streamed part only on failure, so at("error") is reached only when
  // that entry exists; on a passing run it would throw.
  EXPECT_EQ(outcome().reports.count("error"), 0u) << outcome().reports.at("error").dump();
}

TEST(ShellWindow, TheHostObjectExistsBeforeAnyPageScriptRuns) {
  const Json& page = report("page");
  EXPECT_EQ(page["hostAtParse"], "object");
  EXPECT_EQ(page["frozen"], true);
  EXPECT_EQ(page["deployment"], test_deployment());
  EXPECT_EQ(page["deploymentFrozen"], true);
  // The page has no charset of its own: the served content type's carries the title's Chinese.
  EXPECT_EQ(page["charset"], "UTF-8");
  EXPECT_EQ(page["title"], "窗口测试页");
}

TEST(ShellWindow, TheStartUpHookRunsBeforeThePageCallsAndSeesTheDataDirectory) {
  EXPECT_TRUE(outcome().setup_ran);
  EXPECT_TRUE(outcome().setup_ran_before_first_command);
  ASSERT_TRUE(outcome().app_data_dir.has_value());
  // Ties the directory to the configured identifier, which has to be its last path component.
  EXPECT_EQ(outcome().app_data_dir->filename(), kIdentifier);
}

TEST(ShellWindow, AChannelDeliversEventsFromSeveralThreadsOneAtATimeInSendOrder) {
  const Json& burst = report("burst");
  const int total = kBurstThreads * kBurstPerThread;
  ASSERT_EQ(burst["total"], total);
  const Json& events = burst["events"];
  ASSERT_EQ(events.size(), static_cast<std::size_t>(total));
  // The next `k` expected from each thread. Once thread 2 has delivered k = 0 to 4 its entry is 5,
  // so a lost, repeated or swapped event of one thread shows up even where `seq` looks right.
  std::vector<int> next_k(kBurstThreads, 0);
  for (int i = 0; i < total; ++i) {
    // Each onmessage call carried exactly one event object, the i-th one sent.
    ASSERT_TRUE(events[i].is_object()) << i;
    ASSERT_EQ(events[i]["seq"], i) << "event " << i << " arrived out of send order";
    int thread = events[i]["thread"];
    EXPECT_EQ(events[i]["k"], next_k[thread]++);
  }
}

TEST(ShellWindow, EveryCallIsAnsweredExactlyOnceWhateverItsHandlerDoes) {
  const Json& answers = report("answers");
  // The page must be rejected with a plain string, not with an Error object.
  auto rejected = [](const std::string& text) {
    return Json{{"ok", false}, {"error", text}, {"errorType", "string"}};
  };
  // Here the envelope itself arrives as the value, so the outer "ok" is true and the refusal sits
  // one level deeper.
  auto raw_refusal = [](const std::string& text) {
    return Json{{"ok", true}, {"value", {{"ok", false}, {"error", text}}}};
  };
  const std::pair<const char*, Json> cases[] = {
      {"throws", rejected("COMMAND_FAILED|throws: boom")},
      {"throwsNonStandard", rejected("COMMAND_FAILED|throws_non_standard: unknown failure")},
      {"dropsReply", rejected("COMMAND_FAILED|drops_reply: the command ended without an answer")},
      {"repliesTwice", Json{{"ok", true}, {"value", 1}}},
      {"repliesLater", Json{{"ok", true}, {"value", "later"}}},
      {"unknown", rejected("Command nope not found")},
      {"answerNotJson", rejected("COMMAND_FAILED|answer_not_json: the answer is not a JSON text")},
      {"notAChannel", rejected("invalid argument `onEvent` of command `wants_channel`: expected "
                               "an event channel (a hostPageApi.core.Channel)")},
      {"rawNotJson", raw_refusal("HOST_MESSAGE_INVALID|the message is not a JSON text")},
      {"rawNoName", raw_refusal("HOST_MESSAGE_INVALID|the message has no command name")},
      {"rawNoPage", raw_refusal("HOST_MESSAGE_INVALID|the message has no page token")},
      {"rawArray", raw_refusal("HOST_MESSAGE_INVALID|the message is not a JSON object")},
      {"rawObject", raw_refusal("HOST_MESSAGE_INVALID|the message is not a JSON text")},
      {"rawNumber", raw_refusal("HOST_MESSAGE_INVALID|the message is not a JSON text")},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(answers[label], expected) << label;

  const Json& unsendable = answers["unsendableArgs"];
  EXPECT_EQ(unsendable["ok"], false);
  EXPECT_EQ(unsendable["errorType"], "string");
  // Only the fixed start is compared; the text after the colon is left open.
  EXPECT_TRUE(unsendable["error"].get<std::string>().starts_with(
      "HOST_MESSAGE_INVALID|the arguments cannot be sent as JSON: "))
      << unsendable;
  EXPECT_EQ(outcome().reports.count("never"), 0u);
}

TEST(ShellWindow, NavigationAwayFromTheOriginAndNewWindowsAreRefused) {
  const Json& navigation = report("navigation");
  EXPECT_EQ(navigation["href"], "app://localhost/index.html");
  EXPECT_EQ(navigation["openedWindow"], false);
}

TEST(ShellWindow, AReloadDropsEventsForChannelsOfTheOldPage) {
  EXPECT_TRUE(outcome().old_channel_went_dead);
  // Stops the test if the command never ran, as the next line reads the optional.
  ASSERT_TRUE(outcome().old_send_after_reload.has_value());
  EXPECT_FALSE(*outcome().old_send_after_reload);
  // The reloaded page got its own three events and none of the old channel's, though its
  // channels reuse the old ids.
  const Json expected = Json::parse(R"([{"channel":0,"kind":"fresh"},{"channel":1,"kind":"fresh"},
                                        {"channel":2,"kind":"fresh"}])");
  EXPECT_EQ(report("after_reload"), expected);
}

}  // namespace
