#!/usr/bin/env bash
# The call-versus-idle benchmark (call-bench.mjs), with what the whole-call test needs
# (tests/call/environment.sh); an X server and the PulseAudio rig are started for the run when
# none is given (own-environment.sh). Prints the figures as JSON. BENCH_PHASE_SECONDS shortens or
# lengthens the phases. Node's human-readable reporter passes the printed figures through as they
# are (its line-protocol reporter would prefix every line).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/own-environment.sh"
trap bench_stop_own_environment EXIT
trap "exit 130" INT TERM
bench_start_own_environment bench/call
source "$here/../../tests/call/environment.sh" bench/call
node --test --test-reporter=spec "$here/call-bench.mjs"
