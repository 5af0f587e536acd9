// The store of audio between two transports: capture order kept, whatever an ended queue hands
// back going in front, the oldest dropped past the bound and counted, a full store reported once
// per gap.
#include "commands/ast/ast2_audio_carry_over.h"

#include <gtest/gtest.h>

#include "commands/ast/ast2_outbound_queue.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;

// A 100 ms chunk whose every byte is `n`.
Ast2CarriedChunk chunk(std::uint8_t n) { return {std::vector<std::uint8_t>(3200, n), n}; }

std::vector<int> numbers(const Ast2CarriedAudio& audio) {
  std::vector<int> out;
  for (const auto& c : audio.chunks) out.push_back(c.pcm.front());
  return out;
}

TEST(Ast2AudioCarryOver, KeepsOrderAndDropsTheOldestPastItsBound) {
  struct Case {
    const char* what;
    std::vector<int> newer;  // kept one by one
    std::vector<int> older;  // then handed back in front
    std::vector<int> taken;
    std::size_t dropped;
    int first_full_at;  // the index into `newer` whose keep reports a full store, or -1
  };
  const Case cases[] = {
      {"within the bound", {3, 4}, {1, 2}, {1, 2, 3, 4}, 0, -1},
      {"newer audio pushes the oldest out", {1, 2, 3, 4, 5, 6, 7}, {}, {3, 4, 5, 6, 7}, 2, 5},
      {"handed-back audio past the bound goes first",
       {4, 5, 6, 7},
       {1, 2, 3},
       {3, 4, 5, 6, 7},
       2,
       -1},
  };
  for (const auto& c : cases) {
    Ast2AudioCarryOver store(500ms);
    auto lock = store.lock();
    for (std::size_t i = 0; i < c.newer.size(); ++i) {
      const bool full = store.keep(chunk(static_cast<std::uint8_t>(c.newer[i])));
      EXPECT_EQ(full, static_cast<int>(i) == c.first_full_at) << c.what << " at " << i;
    }
    std::vector<Ast2CarriedChunk> older;
    for (int n : c.older) older.push_back(chunk(static_cast<std::uint8_t>(n)));
    store.keep_older(std::move(older));
    Ast2CarriedAudio taken = store.take();
    EXPECT_EQ(numbers(taken), c.taken) << c.what;
    EXPECT_EQ(taken.dropped_chunks, c.dropped) << c.what;
    EXPECT_EQ(taken.dropped_ms, c.dropped * 100) << c.what;
    EXPECT_EQ(taken.carried_ms(), c.taken.size() * 100) << c.what;
    // Taking starts the next gap afresh.
    EXPECT_TRUE(store.take().chunks.empty()) << c.what;
  }
}

TEST(Ast2OutboundQueue, AClosedQueueHandsBackWhatItNeverSent) {
  boost::asio::io_context io;
  auto queue = std::make_shared<Ast2OutboundQueue>(boost::asio::make_strand(io));
  EXPECT_TRUE(queue->take_unsent().empty()) << "nothing is taken from an open queue";
  ASSERT_TRUE(queue->push("b"));
  ASSERT_TRUE(queue->push("c"));
  queue->close_unsent("a");  // the writer's failed send goes back in front
  EXPECT_FALSE(queue->push("d"));
  EXPECT_EQ(queue->take_unsent(), (std::deque<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(queue->take_unsent().empty());
}

}  // namespace
}  // namespace kestrel
