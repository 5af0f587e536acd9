// app_info, read_recent_logs, export_diagnostic_logs and play_output_test_tone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/command.h"

namespace kestrel {

// The command names that app_info reports: a fixed list, not read from the dispatch table.
inline constexpr std::array<std::string_view, 18> kHostCommands = {
    "app_info",
    "read_recent_logs",
    "export_diagnostic_logs",
    "play_output_test_tone",
    "load_settings",
    "save_settings",
    "list_devices_placeholder",
    "doubao_asr_start",
    "doubao_asr_send_audio",
    "doubao_asr_stop",
    "doubao_ast2_start",
    "doubao_ast2_stop",
    "doubao_ast2_stop_all",
    "ark_translate_stable_source",
    "doubao_tts_prepare_formal_request",
    "doubao_tts_start_downlink_live",
    "doubao_tts_start_uplink_live",
    "playback_build_tts_status_event",
};

CommandResult app_info(CommandContext& context, const CommandArgs& args);
CommandResult read_recent_logs(CommandContext& context, const CommandArgs& args);
CommandResult export_diagnostic_logs(CommandContext& context, const CommandArgs& args);

// 0.55 s of a 440 Hz sine at a quarter of full scale: 13,200 samples of 24 kHz mono s16le.
std::vector<std::uint8_t> output_test_tone_block();

}  // namespace kestrel
