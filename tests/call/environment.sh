# Sourced by tests/call/run.sh and bench/call/run.sh: names the program and the fake services of
# the build in build/ (or KESTREL_BUILD_DIR) and checks that everything a real call needs is there:
# an X server and the PulseAudio rig (DISPLAY and PULSE_SERVER set; scripts/test.sh starts both),
# the three binaries and the audio and driver tools. `$1` names the caller in its messages.
call_caller=$1
call_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
call_build="${KESTREL_BUILD_DIR:-$call_repo/build}"

export KESTREL_SHELL_BIN="${KESTREL_SHELL_BIN:-$call_build/kestrel2-shell}"
export KESTREL_CALL_FAKE_BIN="${KESTREL_CALL_FAKE_BIN:-$call_build/tests/call/kestrel_call_fake_service}"
export KESTREL_SPEECH_HOST_FAKE_BIN="${KESTREL_SPEECH_HOST_FAKE_BIN:-$call_build/tests/call/kestrel_speech_host_fake}"

call_fail() { echo "$call_caller: $*" >&2; exit 2; }
[[ -n "${DISPLAY:-}" ]] || call_fail "DISPLAY is not set; start Xvfb first"
[[ -n "${PULSE_SERVER:-}" ]] || call_fail "PULSE_SERVER is not set; start tests/rig/pulse-rig.sh and eval its env"
[[ -x "$KESTREL_SHELL_BIN" ]] || call_fail "no program at $KESTREL_SHELL_BIN; build it first"
[[ -x "$KESTREL_CALL_FAKE_BIN" ]] || call_fail "no fake service at $KESTREL_CALL_FAKE_BIN; build the target kestrel_call_fake_service"
[[ -x "$KESTREL_SPEECH_HOST_FAKE_BIN" ]] || call_fail "no fake speech host at $KESTREL_SPEECH_HOST_FAKE_BIN; build the target kestrel_speech_host_fake"
for tool in WebKitWebDriver espeak-ng paplay parec pactl openssl; do
  command -v "$tool" >/dev/null || call_fail "$tool is missing (scripts/install-deps.sh --test)"
done
