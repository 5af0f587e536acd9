/*
 * Checks the diagnostics commands by calling their bodies directly, without a dispatcher, against
 * a fake app and a log state that starts without a session log. Tests that need a log file create
 * one in a temporary folder first, then compare answers with the stored file or the entries that
 * earlier calls left behind. The last test stands apart and checks the samples of the output test
 * tone.
 */
#include "diagnostics/diagnostics_commands.h"

#include <gtest/gtest.h>

#include "logging/session_log.h"
#include "support/fake_app.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace kestrel {
namespace {
namespace fs = std::filesystem;

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Each call gets a new context over the same app_ and log_, so entries written by one command
  // are visible to the next.
  CommandResult call(CommandResult (*body)(CommandContext&, const CommandArgs&)) {
    CommandContext context{app_, log_};
    return body(context, CommandArgs("diagnostics", Json::object()));
  }
  // Declared before app_, which is built from its path, and destroyed after it.
  testing::TempDir home_;
  testing::FakeApp app_{home_.path()};
  LogState log_;
};

// Only the export treats a missing session log as an error; the other two commands answer with
// null and an empty list.
TEST_F(DiagnosticsTest, WithoutASessionLog) {
  auto info = call(app_info);
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)["sessionLogFile"].is_null());
  auto recent = call(read_recent_logs);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->dump(), "[]");
  auto exported = call(export_diagnostic_logs);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), "SESSION_LOG_NOT_INITIALIZED");
}

TEST_F(DiagnosticsTest, AppInfoAnswersFixedFactsInKeyOrder) {
  auto path = init_session_log(log_, home_.path() / "logs");
  ASSERT_TRUE(path);
  auto info = call(app_info);
  ASSERT_TRUE(info);
  std::string name = path->filename().string();
  // Comparing the dumped text makes key order and the order of the command list part of the check.
  // The log is given by file name, without its folder.
  EXPECT_EQ(info->dump(),
            "{\"appName\":\"晨帆外贸电话zivud\",\"appVersion\":\"1.0.0\",\"phase\":\"Commercial "
            "v1.0\",\"frontendMode\":\"host\",\"sessionLogFile\":\"" + name +
                "\",\"hostCommands\":[\"app_info\",\"read_recent_logs\",\"export_diagnostic_logs\","
                "\"play_output_test_tone\",\"load_settings\",\"save_settings\",\"list_devices_"
                "placeholder\",\"doubao_asr_start\",\"doubao_asr_send_audio\",\"doubao_asr_stop\","
                "\"doubao_ast2_start\",\"doubao_ast2_stop\",\"doubao_ast2_stop_all\",\"ark_"
                "translate_stable_source\",\"doubao_tts_prepare_formal_request\",\"doubao_tts_start_"
                "downlink_live\",\"doubao_tts_start_uplink_live\",\"playback_build_tts_status_"
                "event\"]}");
}

// Entries come newest first, and a read records itself before it collects them. One app_info and
// two reads therefore give three entries, with app_info last.
TEST_F(DiagnosticsTest, RecentLogsBeginWithTheirOwnEntry) {
  ASSERT_TRUE(init_session_log(log_, home_.path() / "logs"));
  ASSERT_TRUE(call(app_info));
  ASSERT_TRUE(call(read_recent_logs));
  auto recent = call(read_recent_logs);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[0]["message"], "read_recent_logs invoked");
  EXPECT_EQ((*recent)[1]["message"], "read_recent_logs invoked");
  EXPECT_EQ((*recent)[2]["message"], "app_info invoked");
  std::string first = (*recent)[0].dump();
  EXPECT_TRUE(first.starts_with("{\"timestamp\":\"unix:")) << first;
  EXPECT_TRUE(first.ends_with(",\"source\":\"command\",\"level\":\"INFO\",\"message\":\"read_recent_logs invoked\"}"))
      << first;
}

TEST_F(DiagnosticsTest, ExportAnswersTheFileAsStoredAndExplainsAMissingFile) {
  auto path = init_session_log(log_, home_.path() / "logs");
  ASSERT_TRUE(path);
  ASSERT_TRUE(append_log_line(*path, "[doubao-ast2] plain line"));
  ASSERT_TRUE(append_log_entry(log_, "app", "INFO", "中文"));
  auto exported = call(export_diagnostic_logs);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->get<std::string>(), testing::read_text(*path));
  EXPECT_EQ(testing::read_lines(*path).size(), 3u);  // export writes no entry

  // The log state still knows the path here, so this is a different error from the one for a log
  // that was never set up.
  fs::remove(*path);
  auto missing = call(export_diagnostic_logs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "日志文件尚未生成，请重启应用后再导出。");

  // The byte 0xff never occurs in UTF-8, so the file exists but its text cannot be exported.
  testing::write_text(*path, "bad \xff bytes\n");
  auto invalid = call(export_diagnostic_logs);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("LOG_EXPORT_FAILED|")) << invalid.error();
}

TEST(OutputTestTone, BlockIsAQuarterScale440HzSineOf13200Samples) {
  auto block = output_test_tone_block();
  ASSERT_EQ(block.size(), 26400u);
  auto sample = [&](std::size_t i) {
    // Joins low byte and high byte; the cast to 16 bits restores the sign of negative samples.
    return static_cast<std::int16_t>(block[2 * i] | (block[2 * i + 1] << 8));
  };
  // These values fit a 24 kHz rate with truncation: sample 1 is 0.25 * 32767 * sin(2 * pi * 440 /
  // 24000), about 941.5, and is expected as 941. Rounding would give 942.
  const std::int16_t first[] = {0, 941, 1870, 2774, 3642};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(sample(i), first[i]) << i;
  std::int16_t lo = 0, hi = 0;
  for (std::size_t i = 0; i < 13200; ++i) {
    lo = std::min(lo, sample(i));
    hi = std::max(hi, sample(i));
  }
  // The peak of 8191.75 is cut toward zero on both sides, hence 8191 and -8191.
  EXPECT_EQ(hi, 8191);
  EXPECT_EQ(lo, -8191);
}

}  // namespace
}  // namespace kestrel
