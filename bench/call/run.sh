#!/usr/bin/env bash
# The call-versus-idle benchmark (call-bench.mjs). Like tests/call/run.sh it assumes an X server
# and the PulseAudio rig (DISPLAY and PULSE_SERVER set) and a build holding the program and the
# fake service. Prints the figures as JSON. BENCH_PHASE_SECONDS shortens or lengthens the phases.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build="${KESTREL_BUILD_DIR:-$repo/build}"
export KESTREL_SHELL_BIN="${KESTREL_SHELL_BIN:-$build/kestrel2-shell}"
export KESTREL_CALL_FAKE_BIN="${KESTREL_CALL_FAKE_BIN:-$build/tests/call/kestrel_call_fake_service}"
[[ -n "${DISPLAY:-}" && -n "${PULSE_SERVER:-}" ]] || {
  echo "bench/call: DISPLAY and PULSE_SERVER must be set (Xvfb and tests/rig/pulse-rig.sh)" >&2
  exit 2
}
exec node --test --test-reporter=spec "$here/call-bench.mjs"
