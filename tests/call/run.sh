#!/usr/bin/env bash
# The whole-call test: the built program in a real window, real audio on the PulseAudio rig and
# the fake speech-translation service (prerequisites: tests/call/environment.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/environment.sh" tests/call
exec node --test --test-concurrency=1 "$here"/*.test.mjs
