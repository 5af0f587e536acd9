#!/usr/bin/env bash
# The whole-call tests: the built program in a real window, real audio on the PulseAudio rig and
# the fake services, speech translation and the cascade's speech host and translation service
# (prerequisites: tests/call/environment.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/environment.sh" tests/call
exec node --test --test-concurrency=1 "$here"/*.test.mjs
