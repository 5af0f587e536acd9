#!/usr/bin/env bash
# The cascade call benchmark (cascade-bench.mjs), with what the whole-call tests need
# (tests/call/environment.sh); an X server and the PulseAudio rig are started for the run when
# none is given (bench/call/own-environment.sh). Prints the figures as JSON. BENCH_PHASE_SECONDS
# shortens or lengthens the phases.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../call/own-environment.sh"
trap bench_stop_own_environment EXIT
trap "exit 130" INT TERM
bench_start_own_environment bench/cascade
source "$here/../../tests/call/environment.sh" bench/cascade
node --test --test-reporter=spec "$here/cascade-bench.mjs"
