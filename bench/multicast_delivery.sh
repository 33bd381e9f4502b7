#!/usr/bin/env bash
# Frames a student can show from a 1920x1080 multicast stream at 1 % random datagram loss, in
# network namespaces: a teacher and one student (a headless student that keeps the teacher's link,
# plus multicast_delivery_bench joining the group beside it to note every frame that arrives).
# The first keyframe interval runs SECONDS (default 180); the others 60 s each, to show how the
# interval changes the share of frames whose whole reference chain arrived.
# Usage: [BITRATE=BPS] bench/multicast_delivery.sh BUILD_DIR [SECONDS] [GOPS]
# (BITRATE default 20000000, GOPS default "60 30 120")
# SMOKE=1: a small picture for a few seconds, one interval: a check that it still works.
set -euo pipefail
here=$(dirname "$0")
source "$here/lib/netns-lab.sh"
build=$1
seconds=${2:-180}
gops=${3:-"60 30 120"}
size=1920x1080
bitrate=${BITRATE:-20000000}
if [[ -n "${SMOKE:-}" ]]; then size=320x240; bitrate=500000; gops=30; fi
lab=tvd$$
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  netns_lab_destroy "$lab"
  rm -rf "$work"
}
trap cleanup EXIT
netns_lab_create 1 "$lab" || { echo "multicast_delivery: skipped, no network namespaces"; exit 0; }
teacher_ns=$(netns_lab_teacher "$lab")
student_ns=$(netns_lab_student "$lab" 0)
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" TEVORIN_FORBID_POWER=1 \
  ip netns exec "$student_ns" "$build/src/app/tevorin-student" --headless --student-name viewer \
  > "$work/student.log" 2>&1 &
pid=$!
for _ in $(seq 400); do grep -q "正在監聽" "$work/student.log" 2>/dev/null && break; sleep 0.05; done
echo "multicast delivery: $size at $((bitrate / 1000)) kbit/s, 30 fps, 1 % random loss per datagram"
for gop in $gops; do
  run=$seconds
  [[ "$gop" == "${gops%% *}" ]] || run=60
  [[ -z "${SMOKE:-}" ]] || run=4
  ip netns exec "$student_ns" "$build/bench/multicast_delivery_bench" receive --idle 3 --out "$work/frames" &
  receiver=$!
  sleep 0.5
  report=$(ip netns exec "$teacher_ns" "$build/tools/tevorin-teacher" --size "$size" --fps 30 \
    --bitrate "$bitrate" --gop "$gop" --pattern detailed --tier primary --loss 1 --seed 1 --duration "$run" \
    stream --multicast "$(netns_lab_student_address 0):4477")
  wait "$receiver"
  frames=$(sed -n 's/.*"frames":\([0-9]*\).*/\1/p' <<< "$report")
  echo "keyframe every $gop frames, $run s: teacher $report"
  keyframes=$(sed -n 's/.*"keyframes":\([0-9]*\).*/\1/p' <<< "$report")
  "$build/bench/multicast_delivery_bench" analyse "$work/frames" --sent "$frames" --keyframes "$keyframes"
done
