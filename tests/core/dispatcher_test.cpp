/*
 * Checks how the dispatcher finds a command, reads its arguments and delivers its reply, using a
 * small table of probe commands in place of the program's own. The fixture's call() turns the
 * reply callback into a value a test can compare, and reports a name the dispatcher does not know
 * as an empty optional. Table rows hold either a plain body, which answers before invoke returns,
 * or a coroutine, which answers from another thread. The last two tests call invoke directly to
 * tell these two apart.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "support/fake_app.h"

namespace kestrel {
namespace {

struct Reply {
  bool ok = false;
  std::string payload;
};

// A table of probe commands that echo what they read.
std::span<const CommandRow> probe_table() {
  // Static because the returned span only points at the rows. Each row fills one of its two
  // function slots and leaves the other null: the first for a plain body, the second for a
  // coroutine.
  static const CommandRow rows[] = {
      {"echo_text",
       [](CommandContext&, const CommandArgs& args) -> CommandResult {
         auto text = args.text("value");
         if (!text) return std::move(text).take_error();
         return OrderedJson(*text);
       },
       nullptr},
      {"echo_i64",
       [](CommandContext&, const CommandArgs& args) -> CommandResult {
         auto n = args.i64("receivedAt");
         if (!n) return std::move(n).take_error();
         return OrderedJson(*n);
       },
       nullptr},
      {"echo_bytes",
       [](CommandContext&, const CommandArgs& args) -> CommandResult {
         auto bytes = args.bytes("pcm");
         if (!bytes) return std::move(bytes).take_error();
         return OrderedJson(bytes->size());
       },
       nullptr},
      {"ordered_record",
       [](CommandContext&, const CommandArgs&) -> CommandResult {
         OrderedJson j = OrderedJson::object();
         j["zeta"] = 1;
         j["alpha"] = "中文";
         j["mid"] = nullptr;
         return j;
       },
       nullptr},
      {"throws",
       [](CommandContext&, const CommandArgs&) -> CommandResult {
         throw std::runtime_error("boom");
       },
       nullptr},
      {"bad_utf8",
       [](CommandContext&, const CommandArgs&) -> CommandResult {
         // These bytes are not valid UTF-8. The value can still be built, so the failure comes
         // only when the reply is encoded.
         return OrderedJson(std::string("\xff\xfe"));
       },
       nullptr},
      {"task_text", nullptr,
       [](CommandContext, CommandArgs args) -> boost::asio::awaitable<CommandResult> {
         auto text = args.text("sessionId");
         if (!text) co_return std::move(text).take_error();
         co_return OrderedJson("task:" + *text);
       }},
      {"task_throws", nullptr,
       [](CommandContext, CommandArgs) -> boost::asio::awaitable<CommandResult> {
         // The co_return below is never reached, but it makes the lambda a coroutine. The
         // exception then surfaces when the task runs; without it the lambda would throw straight
         // from the call.
         throw std::runtime_error("task boom");
         co_return OrderedJson(nullptr);
       }},
  };
  return rows;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Invokes and waits for the one reply; fails the test on a second reply.
  std::optional<Reply> call(const std::string& name, Json args) {
    // Promise and counter are shared with the callback, so a late second reply still finds them
    // alive after call() has returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    bool known = dispatcher_.invoke(name, std::move(args), {}, [promise, count](bool ok, std::string payload) {
      // A second set_value would throw inside the dispatcher's callback; counting first turns a
      // repeated reply into a plain test failure.
      if (count->fetch_add(1) == 0) promise->set_value(Reply{ok, std::move(payload)});
      else ADD_FAILURE() << "answered twice";
    });
    // An unknown name gets no reply at all, so waiting on the future here would only run into the
    // timeout.
    if (!known) return std::nullopt;
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.get();
  }

  testing::FakeApp app_{std::nullopt};
  LogState log_;
  // Declared last because it is built from app_ and log_; it is also destroyed first, while both
  // still exist.
  Dispatcher dispatcher_{probe_table(), app_, log_};
};

// The names differ from echo_text by case, by a space at either end, or by being shorter or
// longer, so any trimming, case folding or prefix matching would show up. The error text repeats
// the name with its spaces.
TEST_F(DispatcherTest, UnknownNamesAreNotHandledAndNamedExactlyAsSent) {
  for (std::string name : {"ECHO_TEXT", "echo_text ", " echo_text", "", "echo", "echo_text_"}) {
    EXPECT_FALSE(call(name, Json::object()).has_value()) << "'" << name << "'";
    EXPECT_EQ(Dispatcher::unknown_command_error(name), "Command " + name + " not found");
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameCommandAndKeyButNeverTheStringValue) {
  struct Case {
    std::string command;
    Json args;
    std::string expected;
  };
  // Integers and floats are quoted in the error, while a string is named only by its type, since
  // it may hold a secret. 9223372036854775808 is one above the largest i64, so it fails as a value
  // and not as a type. For bytes, 256 is too large for u8, while -1 already fails as an unsigned
  // number and gets the longer text.
  const std::vector<Case> cases = {
      {"echo_text", Json::object(),
       "invalid argument `value` of command `echo_text`: missing required key `value`"},
      {"echo_text", {{"value", nullptr}},
       "invalid argument `value` of command `echo_text`: invalid type: null, expected a string"},
      {"echo_text", {{"value", 5}},
       "invalid argument `value` of command `echo_text`: invalid type: integer `5`, expected a string"},
      {"echo_text", {{"value", Json::array()}},
       "invalid argument `value` of command `echo_text`: invalid type: sequence, expected a string"},
      {"echo_i64", {{"receivedAt", "secret-key-123"}},
       "invalid argument `receivedAt` of command `echo_i64`: invalid type: string, expected i64"},
      {"echo_i64", {{"receivedAt", 1.5}},
       "invalid argument `receivedAt` of command `echo_i64`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"echo_i64", {{"receivedAt", 9223372036854775808ull}},
       "invalid argument `receivedAt` of command `echo_i64`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"echo_bytes", {{"pcm", {1, 256}}},
       "invalid argument `pcm` of command `echo_bytes`: invalid value: integer `256`, expected u8"},
      {"echo_bytes", {{"pcm", {-1}}},
       "invalid argument `pcm` of command `echo_bytes`: invalid value: integer `-1`, expected u64 "
       "(expected u8)"},
      {"echo_bytes", {{"pcm", "AAAA"}},
       "invalid argument `pcm` of command `echo_bytes`: invalid type: string, expected a sequence"},
      {"task_text", Json::object(),
       "invalid argument `sessionId` of command `task_text`: missing required key `sessionId`"},
  };
  for (const auto& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_TRUE(reply) << c.command;
    EXPECT_FALSE(reply->ok) << c.args.dump();
    EXPECT_EQ(reply->payload, c.expected) << c.args.dump();
    EXPECT_EQ(reply->payload.find("secret-key-123"), std::string::npos);
  }
}

TEST_F(DispatcherTest, IntegerEdgesWithinRangeAreAccepted) {
  // Covers both ends of the i64 range. The JSON parser stores a non-negative number as unsigned,
  // while Json(0) holds a signed one, so the parsed case checks that both forms are read.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(0), "0"},
      {Json(-1), "-1"},
      {Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json::parse("1700000000000"), "1700000000000"},
  };
  for (const auto& [value, expected] : cases) {
    auto reply = call("echo_i64", {{"receivedAt", value}});
    ASSERT_TRUE(reply && reply->ok) << value.dump();
    EXPECT_EQ(reply->payload, expected);
  }
}

TEST_F(DispatcherTest, ExtraKeysAreIgnoredAndRepliesKeepDeclaredKeyOrderAsBytes) {
  auto echoed = call("echo_text", {{"value", "hi"}, {"unused", 1}});
  ASSERT_TRUE(echoed && echoed->ok);
  EXPECT_EQ(echoed->payload, R"("hi")");

  auto ordered = call("ordered_record", Json::object());
  ASSERT_TRUE(ordered && ordered->ok);
  EXPECT_EQ(ordered->payload, "{\"zeta\":1,\"alpha\":\"中文\",\"mid\":null}");
}

// Covers three places of failure: a plain body that throws, a result that cannot be encoded, and a
// coroutine that throws. All three reach the caller as an ordinary error reply with the same
// prefix and the command's name.
TEST_F(DispatcherTest, EveryCallIsAnsweredOnceEvenWhenTheBodyFails) {
  auto thrown = call("throws", Json::object());
  ASSERT_TRUE(thrown);
  EXPECT_FALSE(thrown->ok);
  EXPECT_EQ(thrown->payload, "COMMAND_FAILED|throws: boom");

  auto unencodable = call("bad_utf8", Json::object());
  ASSERT_TRUE(unencodable);
  EXPECT_FALSE(unencodable->ok);
  // The encoding failure has a fixed text, so the bytes that caused it do not appear in the reply.
  EXPECT_EQ(unencodable->payload, "COMMAND_FAILED|bad_utf8: the answer could not be encoded as JSON");

  auto task_thrown = call("task_throws", Json::object());
  ASSERT_TRUE(task_thrown);
  EXPECT_FALSE(task_thrown->ok);
  EXPECT_EQ(task_thrown->payload, "COMMAND_FAILED|task_throws: task boom");
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheirTaskAfterInvokeReturned) {
  std::promise<Reply> promise;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> invoked{false};
  std::thread::id replier;
  bool known = dispatcher_.invoke("task_text", {{"sessionId", "abc"}}, {},
                                  [&](bool ok, std::string payload) {
                                    // Stored before set_value, because the promise is what makes
                                    // this write visible to the waiting thread. In the reverse
                                    // order the comparison below could read it too early.
                                    replier = std::this_thread::get_id();
                                    promise.set_value(Reply{ok, payload});
                                  });
  invoked = true;
  EXPECT_TRUE(known);
  // Waiting here also keeps the locals that the callback captured by reference alive until the
  // reply has come.
  auto reply = promise.get_future().get();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.payload, R"("task:abc")");
  EXPECT_FALSE(replier == caller);
}

TEST_F(DispatcherTest, MainThreadCommandsAnswerBeforeInvokeReturns) {
  // A plain bool read without any waiting is the point of the test: a reply that came later would
  // leave it false at the check.
  bool answered = false;
  dispatcher_.invoke("echo_text", {{"value", "x"}}, {},
                     [&](bool, std::string) { answered = true; });
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace kestrel
