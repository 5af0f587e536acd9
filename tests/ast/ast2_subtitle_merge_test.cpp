// Subtitle pieces merged into the running sentence, the end's clean-up, and the subtitle event.
#include "commands/ast/ast2_subtitle_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "ast/recording_channel.h"
#include "commands/ast/ast2_subtitle_event.h"

namespace kestrel {
namespace {

using Phase = SubtitlePhase;

struct Step {
  Phase phase;
  std::string piece;
  std::optional<std::string> text;  // nullopt: nothing to send
  std::uint64_t segment;
};

void run_steps(const std::vector<Step>& steps) {
  SubtitleAccumulator acc;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto merged = merge_ast2_subtitle(acc, steps[i].phase, steps[i].piece);
    if (!steps[i].text) {
      EXPECT_FALSE(merged) << "step " << i << " gave " << merged->text;
      EXPECT_EQ(acc.segment_index, steps[i].segment) << "step " << i;
      continue;
    }
    ASSERT_TRUE(merged) << "step " << i;
    EXPECT_EQ(merged->text, *steps[i].text) << "step " << i;
    EXPECT_EQ(merged->segment_index, steps[i].segment) << "step " << i;
  }
}

TEST(Ast2SubtitleMerge, PiecesJoinTheRunningSentence) {
  run_steps({{Phase::start, "Hello", "Hello", 1},
             {Phase::response, "Hello how are", "Hello how are", 1},
             {Phase::response, "are you", "Hello how are you", 1},
             {Phase::end, "today", "Hello how are you today", 1}});
}

TEST(Ast2SubtitleMerge, JoiningRules) {
  struct Case {
    std::string current, incoming, expected;
  };
  const Case cases[] = {
      {"I have a", "apple pie", "I have apple pie"},
      {"你好", "世界", "你好世界"},
      {"see you", "(tomorrow)", "see you(tomorrow)"},
      {"Hello  world", "world", "Hello world"},
      {"Hello", "  Hello   there ", "Hello there"},
      {"こんにちは", "世界", "こんにちは世界"},
      {"안녕", "하세요", "안녕 하세요"},
      {"【", "note", "【note"},
      {"ok", "。", "ok。"},
  };
  for (const auto& c : cases) {
    SubtitleAccumulator acc;
    (void)merge_ast2_subtitle(acc, Phase::start, c.current);
    auto merged = merge_ast2_subtitle(acc, Phase::response, c.incoming);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->text, c.expected) << c.current << " + " << c.incoming;
  }
}

TEST(Ast2SubtitleMerge, SegmentsOpenAndClose) {
  run_steps({
      {Phase::start, "", std::nullopt, 1},
      {Phase::response, "known text", "known text", 1},
      {Phase::response, "text", "known text", 1},  // contained: sent again unchanged
      {Phase::end, "", "known text", 1},
      {Phase::response, "next", "next", 2},  // after an end, a response opens a segment
      {Phase::start, "again", "again", 3},   // a start abandons the running text
      {Phase::end, "  ", "again", 3},
      {Phase::end, "", std::nullopt, 4},
  });
}

TEST(Ast2SubtitleMerge, NewTransportKeepsCountingSegments) {
  SubtitleAccumulator acc;
  (void)merge_ast2_subtitle(acc, Phase::start, "first");
  (void)merge_ast2_subtitle(acc, Phase::end, "");
  (void)merge_ast2_subtitle(acc, Phase::start, "open at renewal");
  acc.reset_for_new_transport();
  auto merged = merge_ast2_subtitle(acc, Phase::response, "after");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->text, "after");
  EXPECT_EQ(merged->segment_index, 3u);
}

// Both streams of a session as the receive loop drives them, with the page's history beside them:
// a card per segment number, taking each stream's final text as the page does. Sentence k says
// "sk" in the source and "tk" in the translation, so a card pairs truly when both name the same k.
class SessionSubtitles {
 public:
  // "s3<" starts sentence 3's source, "s3~" continues it, "s3>" ends it; "t3<", "t3~", "t3>" the
  // same for its translation; "|" is a renewal or a reconnect.
  void play(const std::string& step) {
    if (step == "|") {
      begin_subtitles_on_new_transport(source_, translation_);
      return;
    }
    const bool is_source = step[0] == 's';
    const char mark = step.back();
    const Phase phase = mark == '<' ? Phase::start : mark == '>' ? Phase::end : Phase::response;
    const std::string text = step.substr(0, step.size() - 1);
    auto merged = merge_ast2_subtitle(is_source ? source_ : translation_, phase, text);
    if (!merged || phase != Phase::end) return;
    auto& card = cards_[merged->segment_index];
    (is_source ? card.first : card.second) = merged->text;
  }

  // Every card whose two sides come from different sentences, as "source/translation".
  std::vector<std::string> mispaired() const {
    std::vector<std::string> out;
    for (const auto& [segment, card] : cards_) {
      if (card.first.empty() || card.second.empty()) continue;
      if (card.first.substr(1) != card.second.substr(1))
        out.push_back(card.first + "/" + card.second);
    }
    return out;
  }

  // The sentences whose source and translation both reached the history on one card.
  std::vector<std::string> paired() const {
    std::vector<std::string> out;
    for (const auto& [segment, card] : cards_) {
      if (!card.first.empty() && !card.second.empty()) out.push_back(card.first.substr(1));
    }
    return out;
  }

 private:
  SubtitleAccumulator source_;
  SubtitleAccumulator translation_;
  std::map<std::uint64_t, std::pair<std::string, std::string>> cards_;
};

TEST(Ast2SubtitleMerge, EachCardPairsASentenceWithItsOwnTranslationAcrossTransports) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::vector<std::string> paired;  // the sentences that end up with both sides on one card
  };
  const Case cases[] = {
      {"no transport change", {"s1<", "s1>", "t1<", "t1>", "s2<", "s2>", "t2<", "t2>"}, {"1", "2"}},
      {"change between a source's end and its translation's start",
       {"s1<", "s1>", "|", "s2<", "s2>", "t2<", "t2>", "s3<", "s3>", "t3<", "t3>"},
       {"2", "3"}},
      {"change in the middle of a source",
       {"s1<", "s1>", "t1<", "t1>", "s2<", "s2~", "|", "s3<", "s3>", "t3<", "t3>"},
       {"1", "3"}},
      {"change in the middle of a translation",
       {"s1<", "s1>", "t1<", "t1~", "|", "s2<", "s2>", "t2<", "t2>"},
       {"2"}},
      {"the next source started before the translation ended",
       {"s1<", "s1>", "s2<", "t1<", "t1>", "|", "s3<", "s3>", "t3<", "t3>"},
       {"1", "3"}},
      {"a source running ahead over several changes",
       {"s1<", "s1>", "|",   "s2<", "s2>", "|", "|",   "s3<", "s3>", "s4<",
        "t3<", "t3>", "s4>", "t4<", "t4>", "|", "s5<", "s5>", "t5<", "t5>"},
       {"3", "4", "5"}},
      {"a change before anything was said",
       {"|", "s1<", "s1>", "t1<", "t1>", "|", "s2<", "s2>", "t2<", "t2>"},
       {"1", "2"}},
      {"a sentence's translation without a start",
       {"s1<", "s1>", "|", "s2<", "s2>", "t2~", "t2>", "s3<", "s3>", "t3<", "t3>"},
       {"2", "3"}},
  };
  for (const auto& c : cases) {
    SessionSubtitles session;
    for (const auto& step : c.steps) session.play(step);
    EXPECT_EQ(session.mispaired(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(session.paired(), c.paired) << c.what;
  }
}

TEST(Ast2SubtitleMerge, EndCleanUp) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"I want to go I want to buy apples", "I want to buy apples"},
      {"I think I can do it", "I can do it"},
      {"Thank you very much for your help Thank you very", "Thank you very"},
      {"好的，好的，我们明天见", "好的，我们明天见"},
      {"ok, sure, OK! see you", "ok, sure"},
      {"thank you for calling us today thankyou for calling", "thank you for calling us today"},
      {"a b c a b", "a b c a b"},  // five words: stage A never runs
      // Seven words are never halved; eight can be.
      {"alpha beta gamma delta alphabeta gamma delta",
       "alpha beta gamma delta alphabeta gamma delta"},
      {"alpha beta gamma delta epsilon alphabeta gamma delta", "alpha beta gamma delta epsilon"},
      {"  spaced   out\ttext ", "spaced out text"},
      {"no repeats here, at all", "no repeats here, at all"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_finished_subtitle(c.text), c.expected) << c.text;
  }
}

TEST(Ast2SubtitleMerge, Helpers) {
  EXPECT_EQ(suffix_prefix_overlap("Hello how are", "are you"), 3u);
  EXPECT_EQ(suffix_prefix_overlap("abc", "xyz"), 0u);
  // "好" and "奶" share their first two bytes only; no cut inside a character counts.
  EXPECT_EQ(suffix_prefix_overlap("你好", "奶"), 0u);
  EXPECT_EQ(normalize_compare_text("Ok! see, you。"), "Okseeyou");
  EXPECT_TRUE(same_normalized_prefix("OK!", "ok see you"));
  EXPECT_TRUE(same_normalized_prefix("ÄRGER", "ärger später"));
  EXPECT_FALSE(same_normalized_prefix("!!", "ok"));
  EXPECT_EQ(unicode_lowercase("ÀÉÎ Straße ΣΑΣ"), "àéî straße σασ");
}

TEST(Ast2SubtitleEvent, CarriesTheMergedTextUnderEveryTextKey) {
  auto channel = std::make_shared<testing::RecordingChannel>();
  Ast2EventGate gate(channel);
  ast2::TranslateResponse response;
  response.set_event(655);
  response.set_start_time(-5);
  response.set_end_time(1200);
  emit_ast2_subtitle(gate, "ast2.subtitle.translation", "uplink", "sid", response, "你好", 4);
  emit_ast2_subtitle(gate, "ast2.subtitle.translation", "uplink", "sid", response, "", 5);
  auto events = channel->events();
  ASSERT_EQ(events.size(), 1u);
  const Json& e = events[0];
  EXPECT_EQ(e["type"], "ast2.subtitle.translation");
  EXPECT_EQ(e["phase"], "end");
  EXPECT_EQ(e["text"], "你好");
  EXPECT_EQ(e["sourceText"], "你好");
  EXPECT_EQ(e["translatedText"], "你好");
  EXPECT_EQ(e["utteranceKey"], "ast2:uplink:sid:subtitle:4");
  EXPECT_EQ(e["segmentIndex"], 4);
  EXPECT_EQ(e["startTime"], -5);
  EXPECT_EQ(e["endTime"], 1200);
  EXPECT_GT(e["receivedAt"].get<std::uint64_t>(), 1'600'000'000'000u);
  // Keys go out in ascending order.
  EXPECT_EQ(channel->texts()[0].rfind("{\"endTime\"", 0), 0u);

  EXPECT_EQ(ast2_subtitle_phase_name(650), "start");
  EXPECT_EQ(ast2_subtitle_phase_name(654), "response");
  EXPECT_EQ(ast2_subtitle_phase_name(999), "response");
}

TEST(Ast2EventGate, NothingPassesAfterTheFinalEvent) {
  auto channel = std::make_shared<testing::RecordingChannel>();
  Ast2EventGate gate(channel);
  EXPECT_TRUE(gate.send(Json{{"type", "a"}}));
  EXPECT_TRUE(gate.send_final(Json{{"type", "ast2.session.closed"}}));
  EXPECT_FALSE(gate.send_final(Json{{"type", "ast2.session.failed"}}));
  EXPECT_FALSE(gate.send(Json{{"type", "late"}}));
  EXPECT_EQ(channel->types(), (std::vector<std::string>{"a", "ast2.session.closed"}));
}

}  // namespace
}  // namespace kestrel
