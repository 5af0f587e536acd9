#!/usr/bin/env bash
# A private PulseAudio server for the real-audio tests: no default modules, one socket of its own,
# null sinks and sources named like the devices an operator has, and a low-latency reader on every
# sink's monitor (an idle null sink otherwise starts delivering about 1.7 s late).
#
#   pulse-rig.sh start   start the server and its devices (replaces a rig left running)
#   pulse-rig.sh stop    stop everything this script started, by process id
#   pulse-rig.sh env     print the environment the tests need, as shell export lines
#
# The rig lives in $KESTREL_PULSE_RIG_DIR (default /tmp/kestrel-pulse-rig-$UID). It runs as root
# on CI, with no sound server of the machine involved.
set -euo pipefail

rig_dir="${KESTREL_PULSE_RIG_DIR:-/tmp/kestrel-pulse-rig-$(id -u)}"
socket="$rig_dir/native"
pids_file="$rig_dir/pids"
log_file="$rig_dir/pulseaudio.log"

# sink name | sink description | source name | source description (a remap of the sink's monitor)
devices=(
  "cable_input|CABLE Input (VB-Audio Virtual Cable)|cable_output|CABLE Output (VB-Audio Virtual Cable)"
  "hifi_cable_input|Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)|hifi_cable_output|Hi-Fi Cable Output (VB-Audio Hi-Fi Cable)"
  "test_speakers|Speakers (Test Audio)||"
  "microphone_feed|Microphone Feed (Test Audio)|test_microphone|Microphone (Test Audio)"
)

pa() { PULSE_SERVER="unix:$socket" "$@"; }

stop_rig() {
  [[ -f "$pids_file" ]] || return 0
  # Readers first, the server last, so no reader sees its server vanish and complain.
  tac "$pids_file" | while read -r pid; do
    kill "$pid" 2>/dev/null || true
  done
  tac "$pids_file" | while read -r pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -f "$pids_file" "$socket"
}

start_rig() {
  stop_rig
  # A start that fails half-way leaves nothing running.
  trap 'stop_rig' ERR
  mkdir -p "$rig_dir/home" "$rig_dir/runtime"
  chmod 700 "$rig_dir" "$rig_dir/runtime"
  : >"$pids_file"

  HOME="$rig_dir/home" XDG_RUNTIME_DIR="$rig_dir/runtime" XDG_CONFIG_HOME="$rig_dir/home" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
    --realtime=no --high-priority=no --disallow-module-loading=no \
    --log-target=file:"$log_file" --log-level=notice \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    </dev/null >/dev/null 2>&1 &
  echo $! >>"$pids_file"

  for _ in $(seq 100); do
    pa pactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  if ! pa pactl info >/dev/null 2>&1; then
    echo "pulse-rig: the server did not come up; see $log_file" >&2
    stop_rig
    return 1
  fi

  for entry in "${devices[@]}"; do
    IFS='|' read -r sink sink_label source source_label <<<"$entry"
    pa pactl load-module module-null-sink sink_name="$sink" rate=48000 channels=2 format=float32le \
      "sink_properties=\"device.description='$sink_label'\"" >/dev/null
    if [[ -n "$source" ]]; then
      pa pactl load-module module-remap-source source_name="$source" master="$sink.monitor" \
        "source_properties=\"device.description='$source_label'\"" >/dev/null
    fi
    # Started directly, not through a function, so that $! is the reader's own process id.
    PULSE_SERVER="unix:$socket" parec --latency-msec=10 -d "$sink.monitor" \
      >/dev/null 2>&1 </dev/null &
    echo $! >>"$pids_file"
  done
  pa pactl set-default-sink test_speakers
  pa pactl set-default-source test_microphone

  # A fresh null sink hands its monitor almost nothing for its first second or two; the rig is ready
  # once every monitor delivers in real time (200 ms of audio within 300 ms).
  for entry in "${devices[@]}"; do
    IFS='|' read -r sink _ <<<"$entry"
    local delivered=0
    for _ in $(seq 30); do
      delivered=$( (pa timeout 0.3 parec -d "$sink.monitor" --raw --format=s16le --rate=48000 \
        --channels=1 --latency-msec=10 2>/dev/null || true) | wc -c)
      ((delivered >= 19200)) && break
    done
    if ((delivered < 19200)); then
      echo "pulse-rig: $sink.monitor delivers no audio; see $log_file" >&2
      return 1
    fi
  done
  trap - ERR
}

case "${1:-}" in
  start) start_rig ;;
  stop) stop_rig ;;
  env) echo "export PULSE_SERVER=unix:$socket" ;;
  *)
    echo "usage: $0 start|stop|env" >&2
    exit 2
    ;;
esac
