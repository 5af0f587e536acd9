// The console streams, written by one thread of their own. Capture threads, session strands and
// render workers hand a line over and go on: a paused terminal or a pipe that nobody reads never
// holds them up. While the console is not taking output, lines beyond a bound are dropped from
// it (never from the session log) and the number dropped is reported once it takes output again.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrel {

enum class ConsoleStream { output, error };

// Queues `line` (control characters escaped) and one line feed for `stream`. Never blocks on the
// console; each line reaches it whole, in the order the lines were queued.
void write_console_line(ConsoleStream stream, std::string_view line);

// Waits until every queued line has been written or dropped, at most `within`. True when the queue
// ran empty. For the last lines before the process ends and for tests that read the console.
bool wait_console_written(std::chrono::milliseconds within);

// The line with every control character escaped, so that outside text can neither start a line
// of its own nor steer the terminal: LF, CR and tab as \n, \r and \t; other C0 controls and DEL as
// \xHH; C1 controls as \u00HH.
std::string escape_control_characters(std::string_view line);

}  // namespace kestrel
