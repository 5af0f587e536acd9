// Every chat-completions transfer of the process runs on one thread of its own that drives them
// all at once through one curl multi handle. A service that accepts connections and never answers
// then costs a socket and a timer per sentence, never a thread: the blocking pool stays free for
// the audio appends, finishes, captures and stops that must not wait behind a slow translation.
#pragma once

#include <curl/curl.h>

#include <functional>

#include "lib/result.h"

namespace kestrel {

// Runs `easy` to its end on the transfer thread (started on first use, never torn down) and then
// calls `done` there with curl's result; `done` owns whatever `easy` points into and must not
// block. Fails, without calling `done`, only when the transfer thread cannot be started.
Result<void> start_ark_transfer(CURL* easy, std::function<void(CURLcode)> done);

}  // namespace kestrel
