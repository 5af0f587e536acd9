/*
 * Serves three read-only commands and builds the samples for the output test. app_info gathers
 * package facts, the log file's name and a fixed command list into one JSON object, while the two
 * log commands read through the shared log state: one returns its recent entries, the other the
 * session file's whole text. A failure goes back as error text, so callers test the result before
 * using its value.
 */
#include "diagnostics/diagnostics_commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/utf8.h"
#include "logging/session_log.h"

namespace kestrel {

CommandResult app_info(CommandContext& context, const CommandArgs& args) {
  (void)append_log_entry(context.log, "command", "INFO", "app_info invoked");
  const PackageInfo& package = context.app.package();

  // Stays JSON null when there is no log path or it has no file name. Only the file name goes out,
  // never the directory.
  OrderedJson session_file = nullptr;
  if (auto path = current_session_log_path(context.log); path && path->has_filename()) {
    session_file = path->filename().string();
  }
  OrderedJson commands = OrderedJson::array();
  for (auto name : kHostCommands) commands.push_back(std::string(name));

  OrderedJson info = OrderedJson::object();
  info["appName"] = package.name;
  info["appVersion"] = package.version;
  info["phase"] = "Commercial v1.0";
  info["frontendMode"] = "host";
  info["sessionLogFile"] = session_file;
  info["hostCommands"] = commands;
  return info;
}

CommandResult read_recent_logs(CommandContext& context, const CommandArgs& args) {
  (void)append_log_entry(context.log, "command", "INFO", "read_recent_logs invoked");
  auto entries = recent_log_entries(context.log);
  if (!entries) return std::move(entries).take_error();
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : *entries) out.push_back(to_json(entry));
  return out;
}

CommandResult export_diagnostic_logs(CommandContext& context, const CommandArgs& args) {
  auto path = current_session_log_path(context.log);
  if (!path) return std::move(path).take_error();
  // Binary mode keeps line endings as they are on disk.
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    // Copied at once, because later library calls may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return fail("日志文件尚未生成，请重启应用后再导出。");
    return fail(fmt::format("LOG_EXPORT_FAILED|{}",
                            std::error_code(err, std::generic_category()).message()));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // An empty file sets failbit on the buffer, not badbit on the input, so it exports as an empty
  // string.
  if (in.bad()) return fail("LOG_EXPORT_FAILED|read failed");
  std::string text = buffer.str();
  if (!utf8::is_valid(text)) return fail("LOG_EXPORT_FAILED|stream did not contain valid UTF-8");
  return OrderedJson(std::move(text));
}

// The tone ends after 440 × 0.55 = 242 whole cycles, back near zero, so it stops without a jump in
// level.
std::vector<std::uint8_t> output_test_tone_block() {
  constexpr int kSamples = 13200;
  std::vector<std::uint8_t> block;
  block.reserve(kSamples * 2);
  for (int i = 0; i < kSamples; ++i) {
    double t = static_cast<double>(i) / 24000.0;
    double x = std::sin(t * 2764.601535159018);
    // The peak is 0.25 × 32767 = 8191.75, stored as 8191 after truncation.
    double y = std::clamp((x * 0.25) * 32767.0, -32768.0, 32767.0);
    auto sample = static_cast<std::int16_t>(y);  // truncation toward zero
    auto bits = static_cast<std::uint16_t>(sample);
    // Low byte first: a sample of -2 is 0xFFFE and goes out as FE, FF.
    block.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    block.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return block;
}

}  // namespace kestrel
