#!/usr/bin/env bash
# The long-call soak (long-call-soak.mjs), by hand, with what the whole-call test needs
# (tests/call/environment.sh). SOAK_MINUTES, SOAK_RENEWAL_MS and SOAK_WARMUP_MS shape it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/call/environment.sh" bench/call
exec node --test --test-reporter=spec "$here/long-call-soak.mjs"
