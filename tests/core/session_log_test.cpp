/*
 * Exercises the session log on temporary folders, from start-up to damaged state. A LogState holds
 * the path of the session file and a ring of recent entries, each behind its own lock.
 * init_session_log has to succeed before append_log_entry can work; it also prunes old session
 * files, while setup_app runs it and adds the first entry. An append writes its JSON line to the
 * file and then puts the entry in the ring, so the two can differ when a step fails. The last test
 * covers the escaping of plain lines on its own, without a log.
 */
#include "logging/session_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "lib/setup_app.h"
#include "logging/console.h"
#include "support/fake_app.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace kestrel {
namespace {
namespace fs = std::filesystem;
using testing::read_lines;
using testing::read_text;
using testing::TempDir;

// Negative times give the epoch itself. 951782400 is 29 February 2000, a leap day in a century
// year, which a wrong calendar rule would turn into 1 March.
TEST(SessionTimestamp, FormatsUtcAndClampsBeforeTheEpoch) {
  EXPECT_EQ(format_session_timestamp(0), "19700101-000000");
  EXPECT_EQ(format_session_timestamp(-5), "19700101-000000");
  EXPECT_EQ(format_session_timestamp(1700000000), "20231114-221320");
  EXPECT_EQ(format_session_timestamp(951782400), "20000229-000000");
  EXPECT_TRUE(std::regex_match(session_file_timestamp(), std::regex(R"(\d{8}-\d{6})")));
}

TEST(SessionLog, StartUpWritesHeaderBannerAndStartEntry) {
  TempDir home;
  testing::FakeApp app(home.path());
  LogState log;
  setup_app(app, log);

  auto path = current_session_log_path(log);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->parent_path(), home.path() / "logs");
  std::string name = path->filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(session-\d{8}-\d{6}\.log)"))) << name;

  auto lines = read_lines(*path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "=== kestrel2 session log (" + name + ") ===");
  // The path goes into a regular expression, so its dots, hyphens and slashes are escaped first:
  // the replacement puts a backslash before the matched character, turning ".log" into "\.log".
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(startedAt=\d{8}-\d{6} app=晨帆外贸电话zivud version=1\.0\.0 logFile=)" +
                           std::regex_replace(path->string(), std::regex(R"([.\-/])"), R"(\$&)"))))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(R"(\{"timestamp":"unix:\d+","source":"app","level":"INFO","message":"Application started\. sessionLog=)" +
                           std::regex_replace(name, std::regex(R"([.\-])"), R"(\$&)") + R"("\})")))
      << lines[2];

  // The log folder and its files are the user's alone.
  EXPECT_EQ(fs::status(home.path() / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto recent = recent_log_entries(log);
  ASSERT_TRUE(recent);
  // The header and the banner exist only in the file; the ring gets entries made by
  // append_log_entry, here the start entry alone.
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].message, "Application started. sessionLog=" + name);
}

TEST(SessionLog, WithoutADataFolderThereIsNoLogAndNothingIsCreated) {
  testing::FakeApp app(std::nullopt);
  LogState log;
  setup_app(app, log);
  auto path = current_session_log_path(log);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "SESSION_LOG_NOT_INITIALIZED");
  auto entry = append_log_entry(log, "command", "INFO", "x");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), "SESSION_LOG_NOT_INITIALIZED");
  // An entry that found no session file is not kept in the ring either.
  EXPECT_TRUE(recent_log_entries(log)->empty());
}

TEST(SessionLog, EntriesAreCompactJsonWithUpperCasedLevelAndEscapes) {
  TempDir dir;
  LogState log;
  ASSERT_TRUE(init_session_log(log, dir.path() / "logs"));
  ASSERT_TRUE(append_log_entry(log, "settings", "info", "line one\nline \"two\" 中文\t\\"));
  // The level is upper-cased beyond ASCII, so the umlaut has to change as well.
  ASSERT_TRUE(append_log_entry(log, "devices", "ärger", "m"));
  auto lines = read_lines(*current_session_log_path(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(R"(\{"timestamp":"unix:\d+","source":"settings","level":"INFO","message":"line one\\nline \\"two\\" 中文\\t\\\\"\})")))
      << lines[1];
  EXPECT_NE(lines[2].find(R"("level":"ÄRGER")"), std::string::npos) << lines[2];
}

TEST(SessionLog, RingKeepsTheHundredNewestNewestFirst) {
  TempDir dir;
  LogState log;
  ASSERT_TRUE(init_session_log(log, dir.path()));
  // One entry more than the ring holds: after 101 appends the entry "1" has been pushed out,
  // leaving "101" at the front and "2" at the back.
  for (int i = 1; i <= 101; ++i) ASSERT_TRUE(append_log_entry(log, "app", "INFO", std::to_string(i)));
  auto recent = recent_log_entries(log);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 100u);
  EXPECT_EQ(recent->front().message, "101");
  EXPECT_EQ(recent->back().message, "2");
}

// Makes `count` session files with ascending modification times, oldest first.
void make_session_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  // Starting 1000 hours back and adding one minute per file keeps every file older than the log
  // the test then opens.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "session-20200101-%06d.log", i);
    testing::write_text(dir / name, "old\n");
    // The time is set after the write, because writing would reset it to now.
    fs::last_write_time(dir / name, base + std::chrono::minutes(i));
  }
}

// The new session's own file does not count towards the sixty: with 61 old files the oldest goes
// and 60 stay beside the new one.
TEST(SessionLog, PruningKeepsSixtyAndOnlyTouchesMatchingNames) {
  struct Case {
    int existing;
    int remaining_old;
  };
  for (Case c : {Case{59, 59}, Case{60, 60}, Case{61, 60}, Case{75, 60}}) {
    TempDir dir;
    fs::path logs = dir.path() / "logs";
    make_session_files(logs, c.existing);
    LogState log;
    ASSERT_TRUE(init_session_log(log, logs));
    int old = 0;
    for (int i = 0; i < c.existing; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "session-20200101-%06d.log", i);
      // With 75 files and 60 to remain, a survivor must have an index of at least 15. Together
      // with the count below, that leaves exactly the indexes 15 to 74.
      if (fs::exists(logs / name)) {
        ++old;
        // The oldest go first.
        EXPECT_GE(i, c.existing - c.remaining_old) << name;
      }
    }
    EXPECT_EQ(old, c.remaining_old) << c.existing;
  }
}

TEST(SessionLog, PruningCountsOddNamesAndLeavesOthersAlone) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  make_session_files(logs, 60);
  auto ancient = fs::file_time_type::clock::now() - std::chrono::hours(5000);
  for (const char* name : {"session-.log", "Session-1.log", "session-1.txt", "old-session-1.log"}) {
    testing::write_text(logs / name, "x\n");
    fs::last_write_time(logs / name, ancient);
  }
  // Matching folders take part and stay, empty or not.
  fs::create_directories(logs / "session-dir.log" / "inner");
  // Set after "inner" is created, since adding an entry to a folder updates the folder's own time.
  fs::last_write_time(logs / "session-dir.log", ancient - std::chrono::hours(1));
  fs::create_directories(logs / "session-empty.log");
  // This makes the empty folder the oldest match, followed by session-dir.log and then
  // session-.log.
  fs::last_write_time(logs / "session-empty.log", ancient - std::chrono::hours(2));
  // A link whose target is gone is skipped: it neither counts nor stops the log.
  fs::create_symlink(dir.path() / "gone", logs / "session-dangling.log");

  LogState log;
  ASSERT_TRUE(init_session_log(log, logs));
  // 63 matched: the three oldest were chosen, and only the file among them went.
  EXPECT_FALSE(fs::exists(logs / "session-.log"));
  EXPECT_TRUE(fs::exists(logs / "session-dir.log"));
  // An empty folder could be deleted by a plain remove, so its survival shows that folders are
  // passed over on purpose and not because removal failed.
  EXPECT_TRUE(fs::is_directory(logs / "session-empty.log"));
  // Tested as a link, because fs::exists follows the link and would report the missing target.
  EXPECT_TRUE(fs::is_symlink(logs / "session-dangling.log"));
  // The next oldest match stays: a folder that was chosen but kept uses up its place, and no
  // further file is deleted for it.
  EXPECT_TRUE(fs::exists(logs / "session-20200101-000000.log"));
  EXPECT_TRUE(fs::exists(logs / "Session-1.log"));
  EXPECT_TRUE(fs::exists(logs / "session-1.txt"));
  EXPECT_TRUE(fs::exists(logs / "old-session-1.log"));
}

TEST(SessionLog, AFileRemovedDuringTheRunIsCreatedAgainWithoutHeader) {
  TempDir dir;
  LogState log;
  auto path = init_session_log(log, dir.path() / "logs");
  ASSERT_TRUE(path);
  // The whole folder goes, so the append has to create both the folder and the file again.
  fs::remove_all(dir.path() / "logs");
  ASSERT_TRUE(append_log_entry(log, "app", "INFO", "again"));
  auto lines = read_lines(*path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"again\""), std::string::npos);
}

TEST(SessionLog, UnwritableFolderFailsWithTheCreateError) {
  TempDir dir;
  // A regular file as a parent makes creating the folder fail whatever rights the user running the
  // test has.
  testing::write_text(dir.path() / "blocker", "file, not folder");
  LogState log;
  auto path = init_session_log(log, dir.path() / "blocker" / "logs");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("LOG_DIR_CREATE_FAILED: ")) << path.error();
  // The failed start leaves the LogState uninitialised, with no path to a file that was never
  // made.
  EXPECT_EQ(current_session_log_path(log).error(), "SESSION_LOG_NOT_INITIALIZED");
}

TEST(SessionLog, PoisonedLocksAreReported) {
  TempDir dir;
  LogState log;
  ASSERT_TRUE(init_session_log(log, dir.path()));
  // An exception thrown while the lock is held poisons it, and later users of the lock get an
  // error instead of the data.
  EXPECT_THROW(log.recent.with_lock([](auto&) { throw std::runtime_error("fault"); }),
               std::runtime_error);
  auto entry = append_log_entry(log, "app", "INFO", "still written");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), "LOG_LOCK_POISONED");
  // The file is written before the ring is touched, so a failed append can still have left its
  // line on disk. A caller that retries would write it twice.
  EXPECT_NE(read_text(*current_session_log_path(log)).find("still written"), std::string::npos);
  EXPECT_EQ(recent_log_entries(log).error(), "LOG_LOCK_POISONED");

  // This lock is poisoned last because the checks above still need it to find the file.
  EXPECT_THROW(log.session_file.with_lock([](auto&) { throw std::runtime_error("fault"); }),
               std::runtime_error);
  EXPECT_EQ(current_session_log_path(log).error(), "LOG_LOCK_POISONED");
}

TEST(PlainLines, ControlCharactersAreEscapedSoOutsideTextCannotAddLinesOrSteerATerminal) {
  struct Case {
    std::string raw, escaped;
  };
  // The string with a NUL is given its length of 8, or it would end after "nul". The CSI literal
  // is split in two because a hex escape would otherwise take in the digits "31". A backslash
  // already in the text is not doubled, so the escaped form cannot be turned back without
  // ambiguity.
  const std::vector<Case> cases = {
      {"[doubao-ast2] error=bad\n{\"forged\":1}\r", "[doubao-ast2] error=bad\\n{\"forged\":1}\\r"},
      {"plain 中文", "plain 中文"},
      {"tab\there", "tab\\there"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"c1 \xC2\x9B" "31m next \xC2\xA0", "c1 \\u009b31m next \xC2\xA0"},  // CSI escaped, NBSP kept
      {"\\n stays", "\\n stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.raw), c.escaped) << c.raw;
}

}  // namespace
}  // namespace kestrel
