#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer in a build folder of their own and runs each for a
# bounded time (FUZZ_SECONDS, 30 by default) from its checked-in seed corpus. A crash, a sanitizer
# report or a leak fails the run and leaves the input in test-artifacts/fuzz/.
# No -max_len: libFuzzer takes the longest seed (at least 4096 bytes) as its limit. Inputs the
# mutator would never grow to, such as JSON nested 200,000 deep, are seeds of their own, gzipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-30}
jobs=${KESTREL_JOBS:-$(nproc)}
build="$root/build-fuzz"
artifacts="$root/test-artifacts/fuzz"
mkdir -p "$artifacts"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTREL_BUILD_SHELL=OFF -DKESTREL_BUILD_BENCH=OFF >/dev/null
targets=(asr_frame_fuzz tts_frame_fuzz)
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

for target in "${targets[@]}"; do
  seeds="$root/tests/fuzz/corpus/${target%_fuzz}"
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "fuzz: $target for ${seconds}s"
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 \
    -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "$work" "$seeds"
done
