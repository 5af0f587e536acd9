#!/usr/bin/env bash
# Real-window tests: drives the built program through WebKitWebDriver. Needs an X display (DISPLAY
# set, e.g. an Xvfb the caller started) and the executable, KESTREL_SHELL_BIN (default
# build/kestrel2-shell at the repository's root).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)

export KESTREL_SHELL_BIN="${KESTREL_SHELL_BIN:-$repo/build/kestrel2-shell}"
if [[ -z "${DISPLAY:-}" ]]; then
  echo "tests/e2e: DISPLAY is not set; start Xvfb first" >&2
  exit 2
fi
if [[ ! -x "$KESTREL_SHELL_BIN" ]]; then
  echo "tests/e2e: no executable at $KESTREL_SHELL_BIN; build it first" >&2
  exit 2
fi
command -v WebKitWebDriver >/dev/null || { echo "tests/e2e: WebKitWebDriver is missing (webkit2gtk-driver)" >&2; exit 2; }

exec node --test --test-concurrency=1 "$here"/*.test.mjs
