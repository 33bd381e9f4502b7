#!/usr/bin/env bash
# Frames a student shows from a 1920x1080 multicast stream at 20 Mbit/s, in network namespaces: a
# teacher and one headless student that keeps the teacher's link (so lost chunks are asked for and
# sent again) and notes every frame it receives (--frame-log). Three runs, each with a student of
# its own: no loss (the latency baseline), 1 % random datagram loss, and 5 % bursty loss with a mean
# burst of 4 datagrams. "Intact" frames are those whose whole reference chain since the last
# keyframe arrived (keyframe every 60 frames).
# Usage: [BITRATE=BPS] bench/multicast_delivery.sh BUILD_DIR [SECONDS]   (default 120 s a run)
# SMOKE=1: a small picture for a few seconds: a check that it still works.
set -euo pipefail
here=$(dirname "$0")
source "$here/lib/netns-lab.sh"
build=$1
seconds=${2:-120}
size=1920x1080
bitrate=${BITRATE:-20000000}
gop=60
if [[ -n "${SMOKE:-}" ]]; then size=320x240; bitrate=500000; seconds=4; fi
lab=tvd$$
work=$(mktemp -d)
pid=""
stop_student() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  pid=""
}
cleanup() {
  stop_student
  netns_lab_destroy "$lab"
  rm -rf "$work"
}
trap cleanup EXIT
netns_lab_create 1 "$lab" || { echo "multicast_delivery: skipped, no network namespaces"; exit 0; }
teacher_ns=$(netns_lab_teacher "$lab")
student_ns=$(netns_lab_student "$lab" 0)
echo "multicast delivery: $size at $((bitrate / 1000)) kbit/s, 30 fps, keyframe every $gop frames, $seconds s a run"
baseline=""
run_case() { # NAME TARGET LOSS-OPTIONS...
  local name=$1 target=$2
  shift 2
  local home="$work/$name"
  mkdir -p "$home"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" TEVORIN_FORBID_POWER=1 \
    ip netns exec "$student_ns" "$build/src/app/tevorin-student" --headless --student-name viewer \
    --frame-log "$home/frames" > "$home/student.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q "正在監聽" "$home/student.log" 2>/dev/null && break; sleep 0.05; done
  local report
  report=$(ip netns exec "$teacher_ns" "$build/tools/tevorin-teacher" --size "$size" --fps 30 \
    --bitrate "$bitrate" --gop "$gop" --pattern detailed --tier primary --seed 1 --duration "$seconds" "$@" \
    stream --multicast "$(netns_lab_student_address 0):4477")
  sleep 1
  stop_student
  echo "$name: teacher $report"
  local frames keyframes figures
  frames=$(sed -n 's/.*"frames":\([0-9]*\).*/\1/p' <<< "$report")
  keyframes=$(sed -n 's/.*"keyframes":\([0-9]*\).*/\1/p' <<< "$report")
  figures=$("$build/bench/multicast_delivery_bench" analyse "$home/frames" --sent "$frames" --keyframes "$keyframes" \
    --target "$target" ${baseline:+--baseline-p95 "$baseline"})
  echo "$figures"
  [[ -n "$baseline" ]] || baseline=$(sed -n 's/.*"p95Ms":\([0-9.]*\).*/\1/p' <<< "$figures" | tail -1)
}
run_case lossless 0
run_case "random-1%" 99.9 --loss 1
run_case "bursty-5%" 99.5 --loss 5 --loss-burst 4
