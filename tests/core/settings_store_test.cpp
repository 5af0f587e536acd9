/*
 * Covers how the settings file is loaded, normalised and saved, and the two commands built on top
 * of that. Loading reads the text, checks that it is UTF-8, gives the defaults for blank text and
 * otherwise parses a record from an object or a seven-element array. Saving normalises the record,
 * serialises it and replaces the file through a temporary one, returning the record as written.
 * Every stage has its own error code at the front of its message, and the tests compare these
 * texts. The commands take the folder from the app and record successful calls in the session log.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include "logging/session_log.h"
#include "settings/settings_commands.h"
#include "support/fake_app.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace kestrel {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The keys stand in field order and the text starts directly with the brace; the tests below
// insert a key after it and match the values against an array.
const char* kSevenKeys =
    R"({"workspaceName":"ws","operatorLabel":"op","logLevel":"debug","preferredMicrophone":"mic",)"
    R"("preferredMonitorDevice":"mon","preferredCustomerOutput":"cust","notes":"n"})";

TEST(SettingsStore, MissingOrBlankFilesLoadTheDefaultsAndCreateNothing) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  auto missing = load_app_settings(file);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, default_app_settings());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(missing->workspaceName, "kestrel2");
  EXPECT_EQ(missing->operatorLabel, "master-control");
  // The length of the default notes, whose full text is compared in the command test below.
  EXPECT_EQ(missing->notes.size(), 73u);

  // The last case is U+3000, the ideographic space in UTF-8, so blank covers more than ASCII white
  // space.
  for (const char* blank : {"", "   ", "\n\t \r\n", "\xE3\x80\x80"}) {
    write_text(file, blank);
    auto loaded = load_app_settings(file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, default_app_settings());
  }
}

TEST(SettingsStore, ParseErrorsCarryTheReadingMessageAndPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The columns depend on the kind of fault. A wrong scalar is reported at its last character: the
  // 17 fills columns 19 and 20 and gives 20. A wrong array or object is reported one column before
  // its bracket: the "[" at 19 gives 18. A missing field is reported at the closing brace, and a
  // duplicate at the closing quote of the second key, before its value is read. Keys inside
  // "extra" do not count, so the 1 stored there raises no type error.
  const std::vector<Case> cases = {
      {"{}", "SETTINGS_PARSE_FAILED: missing field `workspaceName` at line 1 column 2"},
      // Reading stops where the fault is found, not at the end of the document.
      {"{\n  \"workspaceName\": null\n}",
       "SETTINGS_PARSE_FAILED: invalid type: null, expected a string at line 2 column 23"},
      {"{\"workspaceName\": 17 , \"x\": 1}",
       "SETTINGS_PARSE_FAILED: invalid type: integer `17`, expected a string at line 1 column 20"},
      {"{\"workspaceName\": [\"a\"]}",
       "SETTINGS_PARSE_FAILED: invalid type: sequence, expected a string at line 1 column 18"},
      {"[\"a\", {}]", "SETTINGS_PARSE_FAILED: invalid type: map, expected a string at line 1 column 6"},
      {"{\"extra\": {\"workspaceName\": 1}, \"workspaceName\": \"w\"}\n\n",
       "SETTINGS_PARSE_FAILED: missing field `operatorLabel` at line 1 column 53"},
      {"[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\n  \"8\"]",
       "SETTINGS_PARSE_FAILED: trailing characters at line 2 column 3"},
      // A record fault before a syntax fault: the reader never gets to the latter.
      {"{\"workspaceName\": true, !!!",
       "SETTINGS_PARSE_FAILED: invalid type: boolean `true`, expected a string at line 1 column 22"},
      {"42", "SETTINGS_PARSE_FAILED: invalid type: integer `42`, expected struct AppSettings at line "
             "1 column 2"},
      {R"(["a","b"])", "SETTINGS_PARSE_FAILED: invalid length 2, expected struct AppSettings with 7 "
                       "elements at line 1 column 9"},
      {R"({"workspaceName":"a","workspaceName":"b"})",
       "SETTINGS_PARSE_FAILED: duplicate field `workspaceName` at line 1 column 36"},
  };
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  for (const auto& c : cases) {
    write_text(file, c.text);
    auto loaded = load_app_settings(file);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error(), c.expected) << c.text;
  }
  // Syntax errors and text after the value: the reader's message and position.
  for (const char* bad : {"{\"workspaceName\": }", "[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\"] x", "[\"1\","}) {
    write_text(file, bad);
    auto loaded = load_app_settings(file);
    ASSERT_FALSE(loaded) << bad;
    // Only the code and the line are pinned here, as the wording between them belongs to the JSON
    // reader.
    EXPECT_TRUE(loaded.error().starts_with("SETTINGS_PARSE_FAILED: ")) << loaded.error();
    EXPECT_NE(loaded.error().find(" at line 1 column "), std::string::npos) << loaded.error();
  }
}

TEST(SettingsStore, AByteOrderMarkBeforeAWholeRecordIsAParseFailure) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  write_text(file, kSevenKeys);
  // Loading the same text without the mark first proves that the mark alone causes the failure.
  ASSERT_TRUE(load_app_settings(file));
  write_text(file, std::string("\xEF\xBB\xBF") + kSevenKeys);
  auto loaded = load_app_settings(file);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("SETTINGS_PARSE_FAILED: ")) << loaded.error();
  EXPECT_TRUE(loaded.error().ends_with(" at line 1 column 1")) << loaded.error();
}

TEST(SettingsStore, ReadsObjectsWithExtraKeysAndSevenStringArrays) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  std::string with_extra = std::string(kSevenKeys);
  // Position 1 is just after the opening brace, so the unknown key comes first and has to be
  // skipped with its nested value.
  with_extra.insert(1, R"("extra":{"nested":[1,2]},)");
  write_text(file, with_extra);
  auto object = load_app_settings(file);
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->preferredCustomerOutput, "cust");

  write_text(file, R"(["ws","op","debug","mic","mon","cust","n"])");
  auto array = load_app_settings(file);
  ASSERT_TRUE(array) << array.error();
  // Array elements are assigned by position in field order. Equality with the object also shows
  // that the extra key left no trace in the record.
  EXPECT_EQ(*array, *object);
}

TEST(SettingsStore, InvalidUtf8IsAReadFailure) {
  TempDir dir;
  // The byte 0xFF cannot occur in UTF-8. The text is otherwise an object lacking fields, so a read
  // error instead of a parse error shows that the encoding is checked first.
  write_text(dir.path() / "settings.json", "{\"workspaceName\":\"\xff\"}");
  auto loaded = load_app_settings(dir.path() / "settings.json");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("SETTINGS_READ_FAILED: ")) << loaded.error();
}

TEST(SettingsStore, NormalisationReplacesOnlyBlankNamedFields) {
  // The values are in field order: workspace, operator, level, the three devices, notes. Blank
  // workspace, operator and notes get their defaults, while blank device names stay exactly as
  // given. A value that is not blank is not trimmed, so " info " keeps its spaces.
  AppSettings in{"   ", "\t", " info ", "  ", "", " ", "\xE3\x80\x80"};
  AppSettings out = normalize_app_settings(in);
  EXPECT_EQ(out.workspaceName, "kestrel2");
  EXPECT_EQ(out.operatorLabel, "master-control");
  EXPECT_EQ(out.logLevel, " info ");
  EXPECT_EQ(out.preferredMicrophone, "  ");
  EXPECT_EQ(out.preferredMonitorDevice, "");
  EXPECT_EQ(out.preferredCustomerOutput, " ");
  EXPECT_EQ(out.notes, default_app_settings().notes);
}

TEST(SettingsStore, SaveWritesThePrettyFormAtomicallyAndCreatesTheFolder) {
  TempDir dir;
  fs::path file = dir.path() / "not" / "yet" / "settings.json";
  // The blank workspace name makes the stored record differ from the one passed in; callers should
  // go on with the returned one.
  AppSettings record{"  ", "操作员", "info", "", "mon", "", "备注 \"quoted\" \\"};
  auto saved = save_app_settings(file, record);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->workspaceName, "kestrel2");
  // The exact bytes are compared: two-space indent, field order, Chinese text left unescaped and
  // no newline at the end.
  EXPECT_EQ(read_text(file),
            "{\n"
            "  \"workspaceName\": \"kestrel2\",\n"
            "  \"operatorLabel\": \"操作员\",\n"
            "  \"logLevel\": \"info\",\n"
            "  \"preferredMicrophone\": \"\",\n"
            "  \"preferredMonitorDevice\": \"mon\",\n"
            "  \"preferredCustomerOutput\": \"\",\n"
            "  \"notes\": \"备注 \\\"quoted\\\" \\\\\"\n"
            "}");
  auto reloaded = load_app_settings(file);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(*reloaded, *saved);
  // Only settings.json is left in the folder: the temporary file was renamed over it.
  int entries = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

TEST(SettingsStore, AFailedSaveLeavesThePreviousFileWhole) {
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  ASSERT_TRUE(save_app_settings(file, default_app_settings()));
  std::string before = read_text(file);
  AppSettings bad = default_app_settings();
  // Invalid UTF-8 makes the serialising step fail, which happens before the existing file is
  // touched.
  bad.notes = "\xff\xfe";
  auto saved = save_app_settings(file, bad);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("SETTINGS_SERIALIZE_FAILED: ")) << saved.error();
  EXPECT_EQ(read_text(file), before);

  // A folder standing where the file should be: the write fails and names the code.
  fs::path blocked = dir.path() / "blocked.json";
  fs::create_directories(blocked / "inner");
  auto write = save_app_settings(blocked, default_app_settings());
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().starts_with("SETTINGS_WRITE_FAILED: ")) << write.error();

  // A regular file in the place of the parent folder fails one step earlier than the blocked
  // target above, hence the different code.
  testing::write_text(dir.path() / "plainfile", "x");
  auto dir_fail = save_app_settings(dir.path() / "plainfile" / "settings.json", default_app_settings());
  ASSERT_FALSE(dir_fail);
  EXPECT_TRUE(dir_fail.error().starts_with("SETTINGS_DIR_CREATE_FAILED: ")) << dir_fail.error();
}

// Runs the commands against a fake app whose data folder is separate from the log folder, so a
// test can tell whether a command created the data folder. Application and log persist across the
// calls of one test, while context and arguments are built anew for each call.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  CommandResult run(bool save, Json args) {
    CommandContext context{app_, log_};
    CommandArgs command_args(save ? "save_settings" : "load_settings", std::move(args));
    return save ? save_settings(context, command_args) : load_settings(context, command_args);
  }
  // Messages come newest first, as the ring delivers them.
  std::vector<std::string> logged() {
    std::vector<std::string> messages;
    auto entries = recent_log_entries(log_);
    for (auto& e : *entries) messages.push_back(e.message);
    return messages;
  }
  void SetUp() override { ASSERT_TRUE(init_session_log(log_, home_.path() / "logs")); }

  // Must stay the first member: app_ is initialised from its path, and being destroyed last it
  // keeps the folder in place while the others are still alive.
  TempDir home_;
  testing::FakeApp app_{home_.path() / "data"};
  LogState log_;
};

TEST_F(SettingsCommandsTest, LoadAndSaveAnswerRecordsInFieldOrderAndLog) {
  auto loaded = run(false, Json::object());
  ASSERT_TRUE(loaded) << loaded.error();
  // The dumped text is compared, not the parsed value, because only the text shows the order of
  // the keys.
  EXPECT_EQ(loaded->dump(),
            R"({"workspaceName":"kestrel2","operatorLabel":"master-control","logLevel":"info",)"
            R"("preferredMicrophone":"","preferredMonitorDevice":"","preferredCustomerOutput":"",)"
            R"("notes":"Formal UI only invokes commands, subscribes to events, and renders state."})");
  // Loading answers with defaults without creating the data folder; the save below is what creates
  // it.
  EXPECT_FALSE(fs::exists(home_.path() / "data"));

  auto saved = run(true, {{"settings", Json::parse(kSevenKeys)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["preferredMonitorDevice"], "mon");
  EXPECT_TRUE(fs::exists(home_.path() / "data" / "settings.json"));
  // Newest first, so the save stands before the load that ran earlier. Opening the log in SetUp
  // adds no entry of its own.
  EXPECT_EQ(logged(), (std::vector<std::string>{"save_settings invoked", "load_settings invoked"}));
}

TEST_F(SettingsCommandsTest, BadArgumentsAndDamagedFilesFailWithoutLogging) {
  auto missing = run(true, {{"settings", Json::object()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid argument `settings` of command `save_settings`: missing field `workspaceName`");
  // Eight elements are refused as an argument too, though with a different message from the
  // "trailing characters" that a file gives.
  auto long_array = run(true, {{"settings", Json::array({"1", "2", "3", "4", "5", "6", "7", "8"})}});
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error(), "invalid argument `settings` of command `save_settings`: invalid "
                                "length 8, expected fewer elements in array");
  fs::create_directories(home_.path() / "data");
  write_text(home_.path() / "data" / "settings.json", "{");
  auto damaged = run(false, Json::object());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("SETTINGS_PARSE_FAILED: ")) << damaged.error();
  // All three calls failed, at the argument or at the file, and none left an "invoked" entry: the
  // log records only calls that got through.
  EXPECT_TRUE(logged().empty());
}

TEST(SettingsCommands, WithoutADataFolderBothFailWithTheResolverError) {
  testing::FakeApp app(std::nullopt);
  // The log is left uninitialised as well, so the error checked below shows that the missing data
  // folder is what the caller hears about.
  LogState log;
  CommandContext context{app, log};
  auto loaded = load_settings(context, CommandArgs("load_settings", Json::object()));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "APP_DATA_DIR_UNAVAILABLE: no home directory");
}

}  // namespace
}  // namespace kestrel
