# Sourced by the benchmarks' run scripts before tests/call/environment.sh. A benchmark run from a
# plain shell has no X server and no sound server: when DISPLAY or PULSE_SERVER is not given, this
# starts a private Xvfb on a free display and the PulseAudio rig (tests/rig/pulse-rig.sh) in
# KESTREL_PULSE_RIG_DIR or else a fresh folder of its own, as scripts/test.sh does, and `bench_stop_own_environment` stops exactly those,
# by process id. A display or a sound server that the caller gives is used and left alone.
bench_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_xvfb_pid=
bench_rig_dir=
bench_rig_dir_made=0

bench_stop_own_environment() {
  if [[ -n "$bench_rig_dir" ]]; then
    KESTREL_PULSE_RIG_DIR="$bench_rig_dir" "$bench_repo/tests/rig/pulse-rig.sh" stop || true
    ((bench_rig_dir_made)) && rm -rf "$bench_rig_dir"
    bench_rig_dir=
bench_rig_dir_made=0
  fi
  if [[ -n "$bench_xvfb_pid" ]]; then
    kill "$bench_xvfb_pid" 2>/dev/null || true
    wait "$bench_xvfb_pid" 2>/dev/null || true
    bench_xvfb_pid=
  fi
}

bench_start_own_environment() {
  local caller=$1
  if [[ -z "${DISPLAY:-}" ]]; then
    if ! command -v Xvfb >/dev/null; then
      echo "$caller: Xvfb is missing (scripts/install-deps.sh --test)" >&2
      return 2
    fi
    local number=$((90 + RANDOM % 400))
    while [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]]; do
      number=$((number + 1))
    done
    Xvfb ":$number" -screen 0 1400x1000x24 -nolisten tcp >/dev/null 2>&1 &
    bench_xvfb_pid=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$number ]] && break; sleep 0.1; done
    if [[ ! -e /tmp/.X11-unix/X$number ]]; then
      echo "$caller: Xvfb did not come up on :$number" >&2
      return 2
    fi
    export DISPLAY=":$number"
    # As in scripts/test.sh: no session bus, so the program under test starts no bus or
    # accessibility daemons on this display that would outlive the run.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/kestrel-bench-no-session-bus"
    export NO_AT_BRIDGE=1
    echo "$caller: started Xvfb on $DISPLAY (pid $bench_xvfb_pid)" >&2
  fi
  if [[ -z "${PULSE_SERVER:-}" ]]; then
    # Without a folder given, a fresh one: the rig's default folder may be another run's.
    if [[ -n "${KESTREL_PULSE_RIG_DIR:-}" ]]; then
      bench_rig_dir=$KESTREL_PULSE_RIG_DIR
    else
      bench_rig_dir=$(mktemp -d /tmp/kestrel-bench-rig.XXXXXX)
      bench_rig_dir_made=1
    fi
    KESTREL_PULSE_RIG_DIR="$bench_rig_dir" "$bench_repo/tests/rig/pulse-rig.sh" start || return 2
    eval "$(KESTREL_PULSE_RIG_DIR="$bench_rig_dir" "$bench_repo/tests/rig/pulse-rig.sh" env)"
    echo "$caller: started the PulseAudio rig in $bench_rig_dir" >&2
  fi
}
