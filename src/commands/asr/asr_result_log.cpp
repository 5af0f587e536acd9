// Kept apart from the parsing so that the frame decoder builds without the console writers (its
// fuzz target links the decoder alone).
#include "logging/console.h"
#include "commands/asr/asr_result.h"

namespace kestrel {

void log_asr_result(const AsrResultEvent& event) {
  for (const auto& line : format_asr_result_lines(event)) write_console_line(ConsoleStream::output, line);
}

}  // namespace kestrel
