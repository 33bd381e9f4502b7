#!/usr/bin/env bash
# Room scale: one teacher and up to 30 headless students (each in its own network namespace, on
# one bridge, with --snapshot) receiving one multicast stream with LOSS % of datagrams lost at the
# teacher (default 1), so every student asks for repairs. The teacher's send rate in bytes per
# second, repairs included, must not grow with the number of students: the room's requests for one
# loss cost one resend.
# Usage: bench/multicast_room.sh BUILD_DIR [SECONDS] [COUNTS]   (COUNTS default "1 10 30")
# A small picture keeps decoding for 30 students within two cores; the load average shows how busy. SMOKE=1: counts "1 2", 3 s.
set -euo pipefail
here=$(dirname "$0")
source "$here/lib/netns-lab.sh"
build=$1
seconds=${2:-20}
counts=${3:-"1 10 30"}
[[ -z "${SMOKE:-}" ]] || { seconds=3; counts="1 2"; }
max=0
for n in $counts; do ((n > max)) && max=$n; done
lab=tvr$$
work=$(mktemp -d)
pids=()
stop_students() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_students
  netns_lab_destroy "$lab"
  rm -rf "$work"
}
trap cleanup EXIT
netns_lab_create "$max" "$lab" || { echo "multicast_room: skipped, no network namespaces"; exit 0; }
teacher_ns=$(netns_lab_teacher "$lab")
loss=${LOSS:-1}
first_rate=""
echo "multicast room: 320x240 at 500 kbit/s, 30 fps, ${loss} % loss, ${seconds} s per room size"
for n in $counts; do
  stop_students
  rm -f "$work"/snap*.png
  targets=()
  for ((i = 0; i < n; i++)); do
    mkdir -p "$work/s$i"
    HOME="$work/s$i" XDG_CONFIG_HOME="$work/s$i/config" XDG_STATE_HOME="$work/s$i/state" TEVORIN_FORBID_POWER=1 \
      ip netns exec "$(netns_lab_student "$lab" "$i")" "$build/src/app/tevorin-student" --headless \
      --student-name "s$i" --snapshot "$work/snap$i.png" > "$work/s$i/log" 2>&1 &
    pids+=($!)
    targets+=("$(netns_lab_student_address "$i"):4477")
  done
  for ((i = 0; i < n; i++)); do
    for _ in $(seq 400); do grep -q "正在監聽" "$work/s$i/log" 2>/dev/null && break; sleep 0.05; done
  done
  report=$(ip netns exec "$teacher_ns" "$build/tools/tevorin-teacher" --size 320x240 --fps 30 --bitrate 500000 \
    --pattern detailed --duration "$seconds" --timeout 10 --loss "$loss" --seed 1 stream --multicast "${targets[@]}")
  bytes=$(sed -n 's/.*"datagramBytes":\([0-9]*\).*/\1/p' <<< "$report")
  took=$(sed -n 's/.*"seconds":\([0-9.eE+-]*\).*/\1/p' <<< "$report")
  frames=$(sed -n 's/.*"frames":\([0-9]*\).*/\1/p' <<< "$report")
  refused=$(sed -n 's/.*"framesRefused":\([0-9]*\).*/\1/p' <<< "$report")
  asked=$(sed -n 's/.*"repairRequests":\([0-9]*\).*/\1/p' <<< "$report")
  resent=$(sed -n 's/.*"chunksResent":\([0-9]*\).*/\1/p' <<< "$report")
  shown=$(ls "$work"/snap*.png 2>/dev/null | wc -l)
  load=$(cut -d' ' -f1 /proc/loadavg)
  rate=$(awk -v b="$bytes" -v s="$took" 'BEGIN { printf "%.0f", b / s }')
  [[ -n "$first_rate" ]] || first_rate=$rate
  awk -v n="$n" -v rate="$rate" -v s="$took" -v f="$frames" -v r="$refused" -v shown="$shown" -v load="$load" \
    -v asked="$asked" -v resent="$resent" -v first="$first_rate" 'BEGIN {
    printf "  %2d students: teacher sent %d bytes/s by multicast (%d frames in %.1f s, %d refused; %d repair requests, %d chunks resent); %d of %d students wrote a snapshot; load %s; send rate %.2f x the first room'"'"'s, target at most 1.10: %s\n",
      n, rate, f, s, r, asked, resent, shown, n, load, rate / first, rate / first <= 1.10 ? "met" : "missed" }'
done
