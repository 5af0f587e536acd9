#!/usr/bin/env bash
# The whole-call test: the built program in a real window, real audio on the PulseAudio rig and
# the fake speech-translation service. Assumes an X server and the rig are running, with DISPLAY
# and PULSE_SERVER set (scripts/test.sh starts both), and the build in build/ (or KESTREL_BUILD_DIR)
# holding the program and the fake service (target kestrel_call_fake_service).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build="${KESTREL_BUILD_DIR:-$repo/build}"

export KESTREL_SHELL_BIN="${KESTREL_SHELL_BIN:-$build/kestrel2-shell}"
export KESTREL_CALL_FAKE_BIN="${KESTREL_CALL_FAKE_BIN:-$build/tests/call/kestrel_call_fake_service}"

fail() { echo "tests/call: $*" >&2; exit 2; }
[[ -n "${DISPLAY:-}" ]] || fail "DISPLAY is not set; start Xvfb first"
[[ -n "${PULSE_SERVER:-}" ]] || fail "PULSE_SERVER is not set; start tests/rig/pulse-rig.sh and eval its env"
[[ -x "$KESTREL_SHELL_BIN" ]] || fail "no program at $KESTREL_SHELL_BIN; build it first"
[[ -x "$KESTREL_CALL_FAKE_BIN" ]] || fail "no fake service at $KESTREL_CALL_FAKE_BIN; build the target kestrel_call_fake_service"
for tool in WebKitWebDriver espeak-ng paplay parec pactl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh --test)"
done

exec node --test --test-concurrency=1 "$here"/*.test.mjs
