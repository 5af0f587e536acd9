// The process's own signal choices, made in the entry before any thread starts so that every
// thread inherits them.
#pragma once

namespace kestrel {

// A console or pipe whose reader has gone (a launcher that closed our stdout) fails the write with
// EPIPE instead of ending the process in the middle of a call.
void prepare_process_signals();

}  // namespace kestrel
