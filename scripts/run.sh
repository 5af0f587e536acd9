#!/usr/bin/env bash
# Installs what is missing, builds the application alone (no tests, fakes or benchmarks), and
# starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --app
exec "$root/build/kestrel2-shell" "$@"
