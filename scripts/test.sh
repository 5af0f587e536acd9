#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests, the tests that need the
# PulseAudio rig or a display, the page module tests and the real-window tests. Starts Xvfb and the
# PulseAudio rig itself and stops them by process id when done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh" --test
"$root/scripts/build.sh"

artifacts="$root/test-artifacts"
mkdir -p "$artifacts"
pids=()
cleanup() {
  if [[ -x "$root/tests/rig/pulse-rig.sh" ]]; then "$root/tests/rig/pulse-rig.sh" stop || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# A private X display for the window tests.
display_number=$((90 + RANDOM % 400))
while [[ -e /tmp/.X11-unix/X$display_number || -e /tmp/.X$display_number-lock ]]; do
  display_number=$((display_number + 1))
done
Xvfb ":$display_number" -screen 0 1400x1000x24 -nolisten tcp >"$artifacts/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display_number"
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# No session bus for the programs under test: otherwise the first one started on the display
# auto-launches bus and accessibility daemons that outlive the run. Key protection then uses its
# key file, as on a machine without a keyring.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$artifacts/no-session-bus"
export NO_AT_BRIDGE=1
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$display_number ]] && break; sleep 0.1; done

# The PulseAudio rig with the devices an operator has.
if [[ -x "$root/tests/rig/pulse-rig.sh" ]]; then
  "$root/tests/rig/pulse-rig.sh" start
  eval "$("$root/tests/rig/pulse-rig.sh" env)"
fi

status=0
jobs=${KESTREL_JOBS:-$(nproc)}
# Tests that share the sound server or the display run one at a time; the rest in parallel.
ctest --test-dir build --output-on-failure -j "$jobs" -LE 'pulse|display' || status=1
ctest --test-dir build --output-on-failure -L 'pulse|display' || status=1

if [[ -d tests/page ]]; then
  node --test tests/page/ || status=1
fi
# The operator page in headless Chromium (Debian's build), driven by playwright-core from npm.
if [[ -d tests/browser ]]; then
  (npm ci --no-audit --no-fund --loglevel=error && node --test tests/browser/) || status=1
fi
if [[ -x tests/e2e/run.sh ]]; then
  KESTREL_SHELL_BIN="$root/build/kestrel2-shell" tests/e2e/run.sh || status=1
fi
# A whole translated call in the real program; the longest test (it waits out one 150 s renewal).
if [[ -x tests/call/run.sh ]]; then
  KESTREL_BUILD_DIR="$root/build" tests/call/run.sh || status=1
fi

# The frame decoders under libFuzzer for a bounded time (about 30 s each).
KESTREL_JOBS=$jobs "$root/scripts/fuzz.sh" || status=1

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer (no window, no
# sound server needed: those tests run on the virtual audio backend and local fakes).
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_SANITIZE=ON -DKESTREL_BUILD_SHELL=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'pulse|display' || status=1

if ((status == 0)); then echo "all test suites passed"; else echo "some test suites failed"; fi
exit $status
