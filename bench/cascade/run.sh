#!/usr/bin/env bash
# The cascade call benchmark (cascade-bench.mjs), with what the whole-call tests need
# (tests/call/environment.sh). Prints the figures as JSON. BENCH_PHASE_SECONDS shortens or
# lengthens the phases.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/call/environment.sh" bench/cascade
exec node --test --test-reporter=spec "$here/cascade-bench.mjs"
