#!/usr/bin/env bash
# Records up to a minute of a 1280x720 30 fps broadcast with the teacher's 1 kHz tone as AAC-LC, both stamped
# on one clock, against a headless student, then replays it into the real audio player and video
# pipeline with audio_sync_bench, which plays through a PulseAudio server of its own with a null
# sink (nobody hears it), repeated for SECONDS (default ten minutes): lip-sync, packet to speaker,
# underruns, allocations on the render path.
# Usage: [RECORD=SECONDS] bench/audio_sync.sh BUILD_DIR [SECONDS]   (RECORD: how long a recording to repeat)
# SMOKE=1 records a small picture for a moment: a check that it still works, not a measurement.
set -euo pipefail
source "$(dirname "$0")/lib/record-stream.sh"
build=$1
seconds=${2:-600}
record=${RECORD:-$((seconds < 60 ? seconds : 60))}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
size=1280x720
smoke=()
if [[ -n "${SMOKE:-}" ]]; then size=320x240; smoke=(--smoke); fi
record_stream "$build" "$work/stream.rec" --size "$size" --fps 30 --duration "$record" --audio tone:1000

if [[ -x /usr/bin/pulseaudio ]]; then
  mkdir -p "$work/pulse" && chmod 700 "$work/pulse"
  HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
    /usr/bin/pulseaudio --daemonize=no -n --exit-idle-time=-1 --use-pid-file=no --log-level=error \
    --load="module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
    --load="module-null-sink sink_name=null rate=48000" > "$work/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do [[ -S "$work/pulse/native" ]] && break; sleep 0.05; done
  export PULSE_SERVER="unix:$work/pulse/native"
else
  echo "pulseaudio is not installed: measuring against the output that plays nowhere" >&2
  export PULSE_SERVER="unix:$work/none"
fi
"$build/bench/audio_sync_bench" "$work/stream.rec" --seconds "$seconds" "${smoke[@]}"
