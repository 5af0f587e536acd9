// Event channels on the native side: ordered from any thread, batched per main-loop turn, dead
// once their document is gone, and each call's answer given exactly once.
#include "platform/shell/page_channels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/command_args.h"
#include "platform/shell/reply_once.h"

namespace {

using namespace kestrel;
using namespace kestrel::platform;

Json token(std::uint64_t id) { return Json{{"$kestrelChannel", id}}; }

struct Hub {
  std::atomic<int> wakes{0};
  std::shared_ptr<PageChannels> channels = PageChannels::create([this] { ++wakes; });

  EventChannelPtr open(std::uint64_t id, const std::string& page = "page-a") {
    auto resolved = channels->resolver_for(channels->current_page(), page)(token(id));
    EXPECT_TRUE(resolved.ok());
    return resolved.ok() ? *resolved : nullptr;
  }
};

TEST(PageChannels, SendsFromManyThreadsArriveInSendOrderInOneBatch) {
  Hub hub;
  auto channel = hub.open(1);
  std::mutex order;
  std::vector<int> sent;  // the order in which sends happened, recorded under the same lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        std::lock_guard lock(order);
        int seq = static_cast<int>(sent.size());
        sent.push_back(seq);
        EXPECT_TRUE(channel->send(Json{{"seq", seq}, {"thread", t}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Nobody took a batch in between, so the main loop was asked once.
  EXPECT_EQ(hub.wakes.load(), 1);
  Json batch = hub.channels->take_delivery_batch();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0][0], "page-a");
  const Json& entries = batch[0][1];
  ASSERT_EQ(entries.size(), 800u);
  for (int i = 0; i < 800; ++i) {
    ASSERT_EQ(entries[i][0], 1);
    EXPECT_EQ(Json::parse(entries[i][1].get<std::string>())["seq"], i);
  }
  EXPECT_TRUE(hub.channels->take_delivery_batch().empty());
}

TEST(PageChannels, TheMainLoopIsAskedAgainOnlyAfterABatchWasTaken) {
  Hub hub;
  auto channel = hub.open(1);
  channel->send(Json{{"n", 1}});
  channel->send(Json{{"n", 2}});
  EXPECT_EQ(hub.wakes.load(), 1);
  EXPECT_EQ(hub.channels->take_delivery_batch()[0][1].size(), 2u);
  channel->send(Json{{"n", 3}});
  EXPECT_EQ(hub.wakes.load(), 2);
}

TEST(PageChannels, ANewDocumentKillsTheOldChannelsAndDropsTheirQueuedEvents) {
  Hub hub;
  auto old_channel = hub.open(1, "page-a");
  EXPECT_TRUE(old_channel->send(Json{{"n", "queued before the reload"}}));

  hub.channels->begin_page();
  EXPECT_FALSE(old_channel->send(Json{{"n", "after the reload"}}));
  EXPECT_TRUE(hub.channels->take_delivery_batch().empty());

  // The new document numbers its channels from 1 again; its channel is a different one.
  auto new_channel = hub.open(1, "page-b");
  EXPECT_TRUE(new_channel->send(Json{{"n", "fresh"}}));
  EXPECT_FALSE(old_channel->send(Json{{"n", "still dead"}}));
  old_channel.reset();  // an old end going away tells the new document nothing
  Json batch = hub.channels->take_delivery_batch();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0][0], "page-b");
  EXPECT_EQ(batch[0][1], Json::parse(R"([[1, "{\"n\":\"fresh\"}"]])"));
}

TEST(PageChannels, AChannelMadeForAnOlderDocumentIsDeadFromTheStart) {
  Hub hub;
  auto generation = hub.channels->current_page();
  auto resolve = hub.channels->resolver_for(generation, "page-a");
  hub.channels->begin_page();  // the call was still being read when the page reloaded
  auto channel = resolve(token(3));
  ASSERT_TRUE(channel.ok());
  EXPECT_FALSE((*channel)->send(Json{{"n", 1}}));
}

TEST(PageChannels, AClosedWindowTakesNoMoreEventsAndWakesNothing) {
  Hub hub;
  auto channel = hub.open(1);
  hub.channels->close();
  EXPECT_FALSE(channel->send(Json{{"n", 1}}));
  EXPECT_EQ(hub.wakes.load(), 0);
  EXPECT_TRUE(hub.channels->take_delivery_batch().empty());
}

TEST(PageChannels, TheEndOfANativeEndFollowsItsEvents) {
  Hub hub;
  auto channel = hub.open(4);
  channel->send(Json{{"n", 1}});
  channel.reset();
  EXPECT_EQ(hub.channels->take_delivery_batch()[0][1], Json::parse(R"([[4, "{\"n\":1}"], [4]])"));
}

// A start that fails before it reads its channel (a refused configuration, an unknown command)
// must still tell the page to forget the channel it passed, or the page keeps it for good.
TEST(PageChannels, AChannelACallNeverReadIsLetGoWhenTheCallEnds) {
  Hub hub;
  Json args{{"config", Json{{"route", "uplink"}}}, {"onEvent", token(6)}, {"note", 1}};
  {
    auto resolve = hub.channels->resolver_for(hub.channels->current_page(), "page-a", args);
    EXPECT_TRUE(hub.channels->take_delivery_batch().empty());  // held while the call runs
  }
  EXPECT_EQ(hub.channels->take_delivery_batch()[0][1], Json::parse("[[6]]"));

  // A call that does read it hands out the same end, which outlives the call while kept.
  auto resolve = hub.channels->resolver_for(hub.channels->current_page(), "page-a", args);
  auto kept = resolve(token(6));
  ASSERT_TRUE(kept.ok());
  resolve = nullptr;
  EXPECT_TRUE(hub.channels->take_delivery_batch().empty());
  kept->reset();
  EXPECT_EQ(hub.channels->take_delivery_batch()[0][1], Json::parse("[[6]]"));
}

TEST(PageChannels, OneCallGetsOneEndPerChannel) {
  Hub hub;
  auto resolve = hub.channels->resolver_for(hub.channels->current_page(), "page-a");
  auto first = resolve(token(2));
  auto again = resolve(token(2));
  auto other = resolve(token(5));
  ASSERT_TRUE(first.ok() && again.ok() && other.ok());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), other->get());

  CommandArgs args("doubao_ast2_start", Json{{"onEvent", 5}}, resolve);
  auto refused = args.channel("onEvent");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "invalid argument `onEvent` of command `doubao_ast2_start`: expected an event channel "
            "(a hostPageApi.core.Channel)");
}

TEST(PageChannels, RunsSplitWhereTheDocumentTokenChanges) {
  Hub hub;
  // A call posted by the old document can arrive after the new one committed; its channel then
  // carries the old token, and the page-side script ignores runs that are not its own.
  auto a = hub.open(1, "page-a");
  auto b = hub.open(1, "page-b");
  a->send(Json{{"n", 1}});
  b->send(Json{{"n", 2}});
  a->send(Json{{"n", 3}});
  Json batch = hub.channels->take_delivery_batch();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0][0], "page-a");
  EXPECT_EQ(batch[1][0], "page-b");
  EXPECT_EQ(batch[2][0], "page-a");
  EXPECT_NE(delivery_script(batch).find(PageChannels::kDeliverFunction), std::string::npos);
}

struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> got;
  AnswerSink sink() {
    return [this](bool ok, std::string payload) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, std::move(payload));
    };
  }
};

TEST(ReplyOnce, OnlyTheFirstAnswerCounts) {
  Answers answers;
  auto once = std::make_shared<ReplyOnce>("save_settings", answers.sink());
  ReplyFn reply = ReplyOnce::reply_fn(once);
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([reply, i] { reply(true, std::to_string(i)); });
  }
  for (auto& racer : racers) racer.join();
  reply(false, "late");
  once.reset();
  reply = nullptr;
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_TRUE(answers.got[0].first);
}

TEST(ReplyOnce, ACallDroppedUnansweredIsAnsweredWithAnError) {
  Answers answers;
  {
    auto once = std::make_shared<ReplyOnce>("doubao_asr_stop", answers.sink());
    ReplyFn copy = ReplyOnce::reply_fn(once);
    once.reset();
    EXPECT_TRUE(answers.got.empty());  // a copy of the reply still exists
  }
  ASSERT_EQ(answers.got.size(), 1u);
  EXPECT_FALSE(answers.got[0].first);
  EXPECT_EQ(answers.got[0].second,
            "COMMAND_FAILED|doubao_asr_stop: the command ended without an answer");
}

TEST(ReplyOnce, ASinkThatThrowsDoesNotReachTheAnsweringThread) {
  auto once = std::make_shared<ReplyOnce>(
      "app_info", [](bool, std::string) { throw std::runtime_error("the view is gone"); });
  EXPECT_NO_THROW(once->answer(true, "null"));
}

}  // namespace
