#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests, the tests that need the
# PulseAudio rig or a display, the page module tests and the real-window tests. Starts Xvfb and the
# PulseAudio rig itself and stops them by process id when done.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS
# Marks where each stage begins, with the time since the start, for reading the CI log.
phase() { echo "== [$(((SECONDS - started) / 60))m$(((SECONDS - started) % 60))s] $*"; }

phase "installing what is missing"
"$root/scripts/install-deps.sh" --test
phase "building"
"$root/scripts/build.sh"

artifacts="$root/test-artifacts"
mkdir -p "$artifacts"
pids=()
cleanup() {
  if [[ -x "$root/tests/rig/pulse-rig.sh" ]]; then "$root/tests/rig/pulse-rig.sh" stop || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n ${sanitized_build:-} ]]; then kill -- "-$sanitized_build" 2>/dev/null || true; fi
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

# Two more trees of test programs, for the sanitizers: AddressSanitizer with
# UndefinedBehaviorSanitizer (every test program), and ThreadSanitizer (the programs of whole
# sessions, which run the runtime's workers, the capture and render threads and the fake services
# against each other). At -O1 with line tables: enough for the sanitizers' reports, at a fraction
# of a full optimised build. They are built while the tests below run, which mostly wait on the
# clock (whole calls, the browser, the window): at idle priority, so that a compiler never delays a
# test's audio or its timing, and taking only the processor time that the tests leave.
# Builds test programs alone into a sanitized tree: tree, the option that picks the sanitizer,
# the target.
build_sanitized() {
  cmake -S "$root" -B "$root/$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -D"$2"=ON -DKESTREL_BUILD_SHELL=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/$1" -j "$jobs" --target "$3"
}
phase "building for the sanitizers, in the background"
export root jobs
export -f build_sanitized
# A session of its own, so that the whole build can be stopped if the run ends early.
setsid bash -c '
  chrt --idle -p 0 $$ >/dev/null 2>&1 || renice -n 19 -p $$ >/dev/null 2>&1 || true
  ionice -c 3 -p $$ >/dev/null 2>&1 || true
  build_sanitized build-asan KESTREL_SANITIZE test_programs &&
    build_sanitized build-tsan KESTREL_SANITIZE_THREAD session_test_programs' \
  >"$artifacts/sanitized-build.log" 2>&1 &
sanitized_build=$!

# Tests that share the sound server or the display run one at a time; the rest in parallel.
phase "unit tests"
ctest --test-dir build --output-on-failure -j "$jobs" -LE 'pulse|display' || status=1
phase "tests on the sound server and the display"
ctest --test-dir build --output-on-failure -L 'pulse|display' || status=1

if [[ -d tests/page ]]; then
  phase "page module tests"
  node --test tests/page/ || status=1
fi
# The operator page in headless Chromium (Debian's build), driven by playwright-core from npm.
if [[ -d tests/browser ]]; then
  phase "page tests in the browser"
  (npm ci --no-audit --no-fund --loglevel=error && node --test tests/browser/) || status=1
fi
if [[ -x tests/e2e/run.sh ]]; then
  phase "real-window tests"
  KESTREL_SHELL_BIN="$root/build/kestrel2-shell" tests/e2e/run.sh || status=1
fi
# Whole translated calls in the real program; the longest tests.
if [[ -x tests/call/run.sh ]]; then
  phase "whole calls"
  KESTREL_BUILD_DIR="$root/build" tests/call/run.sh || status=1
fi

# The frame decoders under libFuzzer for a bounded time (about 30 s each).
phase "fuzzing"
KESTREL_JOBS=$jobs "$root/scripts/fuzz.sh" || status=1

phase "waiting for the sanitized builds"
if ! wait "$sanitized_build"; then
  cat "$artifacts/sanitized-build.log"
  echo "the sanitized builds failed (log: test-artifacts/sanitized-build.log)"
  status=1
fi

# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer (no window, no
# sound server needed: those tests run on the virtual audio backend and local fakes).
phase "unit tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'pulse|display' || status=1

# The tests of whole sessions once more under ThreadSanitizer: they run the runtime's workers, the
# capture and render threads and the fake services against each other.
phase "session tests under the thread sanitizer"
TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L sessions || status=1

phase "done"
if ((status == 0)); then echo "all test suites passed"; else echo "some test suites failed"; fi
exit $status
