/*
 * Runs the protect and unprotect commands from JSON arguments to their answer or error text, with
 * a temporary folder as the app's data folder. A test hands a command body to a helper that spawns
 * it as a coroutine on a fresh io_context and runs that context until the answer is there. The key
 * source is set through a free function rather than through the context, so it carries over from
 * test to test and has to be set again before a command is called. The tests separate two outcomes
 * that are easily confused: a text that cannot be read answers empty, while a key that cannot be
 * had is an error.
 */
#include "commands/secret/secret_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fstream>

#include "logging/session_log.h"
#include "secret/fake_keyring.h"
#include "secret/temp_folder.h"

namespace kestrel {
namespace {

using kestrel::testing::TempFolder;
using SecretBody = boost::asio::awaitable<CommandResult> (*)(CommandContext, CommandArgs);

// Runs one command body to its answer on an io_context of its own; `meanwhile` is handed that
// context before it runs.
CommandResult run_command(SecretBody body, CommandContext context, CommandArgs args,
                          const std::function<void(boost::asio::io_context&)>& meanwhile = {}) {
  boost::asio::io_context io;
  std::optional<CommandResult> out;
  // This queues the coroutine; the body starts inside `io.run()`. The lambda may refer to this
  // function's locals because `run()` does not return normally before the coroutine has ended.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await body(context, std::move(args)));
      },
      [](std::exception_ptr error) {
        // Rethrowing here carries an exception of the body out of `io.run()` and into the test;
        // without it `out` would stay empty and be dereferenced below.
        if (error) std::rethrow_exception(error);
      });
  // Work posted by `meanwhile` queues up behind the start of the command and shares its one
  // thread.
  if (meanwhile) meanwhile(io);
  io.run();
  return std::move(*out);
}

// Holds a Result rather than a path, so that a test can also play an app whose data folder cannot
// be determined.
class FakeApp : public AppHandle {
 public:
  explicit FakeApp(Result<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  Result<std::filesystem::path> app_data_dir() const override { return dir_; }
  const PackageInfo& package() const override { return package_; }

 private:
  Result<std::filesystem::path> dir_;
  PackageInfo package_{"kestrel2", "1.0.0"};
};

// The leading `::` matters: inside `kestrel`, a plain `testing` finds `kestrel::testing`, the
// namespace of the fakes, before GoogleTest's.
class SecretCommands : public ::testing::Test {
 protected:
  // No keyring in test runs: only the key file.
  void SetUp() override {
    set_secret_key_vault(nullptr);
    auto session = init_session_log(log_, folder_.path() / "logs");
    ASSERT_TRUE(session.ok()) << session.error();
    session_file_ = *session;
  }

  // Each call gets a new io_context but the same app and log, so a text sealed by one call meets
  // the same key file in the next, and log entries add up within a test.
  CommandResult call(SecretBody body, const std::string& name, Json args) {
    return run_command(body, CommandContext{app_, log_}, CommandArgs(name, std::move(args)));
  }

  TempFolder folder_;
  // Must stay below `folder_`: members are initialised in order of declaration, and this one asks
  // the folder for its path.
  FakeApp app_{folder_.app_data()};
  LogState log_;
  std::filesystem::path session_file_;
};

TEST_F(SecretCommands, RoundTripThroughTheCommands) {
  for (std::string text : {"sk-live-0123", "豆包密钥", ""}) {
    auto sealed = call(protect_secret, "protect_secret", Json{{"text", text}});
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    ASSERT_TRUE(sealed->is_string());
    auto plain = call(unprotect_secret, "unprotect_secret",
                      Json{{"protectedText", sealed->get<std::string>()}});
    ASSERT_TRUE(plain.ok()) << plain.error();
    // For the empty text this comparison alone proves little, since an unreadable text answers ""
    // as well; the other two texts show that the round trip works.
    EXPECT_EQ(*plain, OrderedJson(text));
  }
}

TEST_F(SecretCommands, UnreadableTextAnswersEmpty) {
  // The prefix is right but nothing was sealed here, so the key is fine and the text is not. That
  // case answers an empty string, not an error.
  auto plain = call(unprotect_secret, "unprotect_secret",
                    Json{{"protectedText", "k2p1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(*plain, OrderedJson(""));
}

TEST_F(SecretCommands, ValuesNeverReachTheLog) {
  auto sealed = call(protect_secret, "protect_secret", Json{{"text", "sk-very-secret"}});
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(call(unprotect_secret, "unprotect_secret",
                   Json{{"protectedText", sealed->get<std::string>()}})
                  .ok());
  auto entries = recent_log_entries(log_);
  ASSERT_TRUE(entries.ok());
  // One entry for each of the two calls; a further log line in either command breaks this count.
  EXPECT_EQ(entries->size(), 2u);
  std::ifstream in(session_file_);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Shows that the file was really written; on an empty file the searches below would pass without
  // proving anything.
  EXPECT_NE(written.find("unprotect_secret invoked"), std::string::npos) << written;
  for (const std::string& value : {std::string("sk-very-secret"), sealed->get<std::string>()}) {
    EXPECT_EQ(written.find(value), std::string::npos) << written;
  }
}

TEST_F(SecretCommands, ArgumentErrorsNameCommandAndKey) {
  struct Case {
    SecretBody body;
    const char* name;
    Json args;
    std::string expected;
  };
  // Whole messages are compared, so any change of wording shows up here. A misspelt key counts as
  // missing, a null counts as a wrong type, and arguments that are no object are still reported
  // under the key the command wanted.
  const Case cases[] = {
      {protect_secret, "protect_secret", Json::object(),
       "invalid argument `text` of command `protect_secret`: missing required key `text`"},
      {protect_secret, "protect_secret", Json{{"text", 42}},
       "invalid argument `text` of command `protect_secret`: invalid type: integer `42`, "
       "expected a string"},
      {protect_secret, "protect_secret", Json{{"secret", "sk"}},
       "invalid argument `text` of command `protect_secret`: missing required key `text`"},
      {unprotect_secret, "unprotect_secret", Json::object(),
       "invalid argument `protectedText` of command `unprotect_secret`: missing required key "
       "`protectedText`"},
      {unprotect_secret, "unprotect_secret", Json{{"protectedText", nullptr}},
       "invalid argument `protectedText` of command `unprotect_secret`: invalid type: null, "
       "expected a string"},
      {unprotect_secret, "unprotect_secret", Json::array(),
       "invalid argument `protectedText` of command `unprotect_secret`: arguments must be an "
       "object"},
  };
  for (const auto& c : cases) {
    auto result = call(c.body, c.name, c.args);
    ASSERT_FALSE(result.ok()) << c.args.dump();
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST(SecretCommandsWithoutDataFolder, ReportTheFolderError) {
  // This test does without the fixture, whose app has a folder, and so has to clear the key vault
  // itself.
  set_secret_key_vault(nullptr);
  FakeApp app{fail("the home directory is not set")};
  LogState log;
  CommandContext context{app, log};
  auto sealed =
      run_command(protect_secret, context, CommandArgs("protect_secret", Json{{"text", "sk"}}));
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "APP_DATA_DIR_UNAVAILABLE: the home directory is not set");
  // A bare prefix would read as nothing if a key were at hand; the folder error has to win over
  // that empty answer.
  auto plain = run_command(unprotect_secret, context,
                           CommandArgs("unprotect_secret", Json{{"protectedText", "k2p1:"}}));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "APP_DATA_DIR_UNAVAILABLE: the home directory is not set");
}

TEST_F(SecretCommands, DamagedKeyFileIsReportedNotEmptied) {
  auto sealed = call(protect_secret, "protect_secret", Json{{"text", "sk"}});
  ASSERT_TRUE(sealed.ok());
  // Three bytes cannot be a key. The sealed text itself is untouched, so the failure below comes
  // from the key file alone.
  std::filesystem::resize_file(folder_.app_data() / "keys" / "protection.key", 3);
  set_secret_key_vault(nullptr);  // a new run: the key is read again
  auto plain = call(unprotect_secret, "unprotect_secret",
                    Json{{"protectedText", sealed->get<std::string>()}});
  // An empty answer here would look like a secret that was never set, and the damage would go
  // unnoticed.
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().starts_with("SECRET_UNPROTECT_FAILED: the protection key file "))
      << plain.error();
}

// The first look-up may wait on an unlock prompt; the thread that runs the command must stay free
// meanwhile (the keyring here is released by that very thread).
TEST_F(SecretCommands, KeyringWaitLeavesTheCallingThreadFree) {
  auto keyring = std::make_shared<testing::FakeKeyring>(platform::KeyVault::State::found);
  keyring->hold();
  set_secret_key_vault(keyring);
  auto sealed = run_command(
      protect_secret, CommandContext{app_, log_},
      CommandArgs("protect_secret", Json{{"text", "sk"}}),
      [&](boost::asio::io_context& io) { boost::asio::post(io, [&] { keyring->release(); }); });
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // This is the check that counts. If the command blocked its thread, the posted release could not
  // run, yet the fake would stop waiting after 10 seconds and still hand out its key, so `sealed`
  // would be ok all the same.
  EXPECT_FALSE(keyring->gave_up());
}

// A keyring that cannot be read fails the command with its own text and leaves no key behind.
TEST_F(SecretCommands, UnreadableKeyringFailsTheCommand) {
  set_secret_key_vault(std::make_shared<testing::FakeKeyring>(platform::KeyVault::State::failed));
  auto sealed = call(protect_secret, "protect_secret", Json{{"text", "sk"}});
  ASSERT_FALSE(sealed.ok());
  EXPECT_TRUE(sealed.error().starts_with("SECRET_PROTECT_FAILED: the fake keyring says"))
      << sealed.error();
  // `AAAA` decodes to three bytes, too short to be a sealed text, but the expected answer is the
  // keyring's error and not an empty string.
  auto plain = call(unprotect_secret, "unprotect_secret", Json{{"protectedText", "k2p1:AAAA"}});
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(plain.error().starts_with("SECRET_UNPROTECT_FAILED: the fake keyring says"))
      << plain.error();
  // A key file takes precedence over the keyring in later runs, so one left here would shut out
  // the key the keyring may still hold.
  EXPECT_FALSE(std::filesystem::exists(folder_.app_data() / "keys" / "protection.key"));
}

}  // namespace
}  // namespace kestrel
