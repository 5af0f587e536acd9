#!/usr/bin/env bash
# The long-call soak (long-call-soak.mjs), by hand, with what the whole-call test needs
# (tests/call/environment.sh); an X server and the PulseAudio rig are started for the run when
# none is given (own-environment.sh). SOAK_MINUTES, SOAK_RENEWAL_MS and SOAK_WARMUP_MS shape it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/own-environment.sh"
trap bench_stop_own_environment EXIT
trap "exit 130" INT TERM
bench_start_own_environment bench/call/soak
source "$here/../../tests/call/environment.sh" bench/call
node --test --test-reporter=spec "$here/long-call-soak.mjs"
