#!/usr/bin/env bash
# Configures and builds into build/ (the executable is build/kestrel2-shell). With `--app`, builds
# only the executable, not the tests, fakes and benchmarks; the other arguments go to CMake's
# configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${KESTREL_JOBS:-$(nproc)}
targets=()
configure=()
for argument in "$@"; do
  if [[ $argument == --app ]]; then targets=(--target kestrel2-shell); else configure+=("$argument"); fi
done
# Line tables (-g1) are enough for backtraces and crash reports; full debug information for the
# template-heavy network code costs about a third of the build's time.
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  "${configure[@]}" >/dev/null
cmake --build "$root/build" -j "$jobs" "${targets[@]}"
