#!/usr/bin/env bash
# Records a 1920x1080, 30 fps, 60 s classroom-like stream with tevorin-teacher (small text scrolling
# beside a moving picture, at 6 Mbit/s) against a headless student, then runs video_pipeline_bench on
# it: the receive path per frame against `ffmpeg -threads 1 -i STREAM -f null -`.
# Usage: bench/video_pipeline.sh BUILD_DIR [SECONDS]
# SMOKE=1 records a small picture and runs the benchmark once, briefly: a check that it still works.
set -euo pipefail
source "$(dirname "$0")/listening-port.sh"
build=$1
seconds=${2:-60}
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=47650
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" TEVORIN_FORBID_POWER=1 \
  "$build/src/app/tevorin-student" --headless --student-name recorder --port "$port" > "$work/student.log" 2>&1 &
pid=$!
for _ in $(seq 400); do grep -q "正在監聽" "$work/student.log" 2>/dev/null && break; sleep 0.05; done
port=$(listening_port "$pid")
size=1920x1080
smoke=()
if [[ -n "${SMOKE:-}" ]]; then size=320x240; smoke=(--smoke); fi
"$build/tools/tevorin-teacher" --size "$size" --fps 30 --bitrate 6000000 --pattern detailed \
  --duration "$seconds" --record "$work/stream.rec" stream "127.0.0.1:$port" > /dev/null
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
"$build/bench/video_pipeline_bench" "$work/stream.rec" ffmpeg --fps 30 "${smoke[@]}"
