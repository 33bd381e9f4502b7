#!/usr/bin/env bash
# What a student actually sees: the time from the teacher's capture of a picture to its pixels on the
# student's lock window. tevorin-teacher --stamp-time draws each picture's CLOCK_MONOTONIC capture time
# into the picture; glass_to_glass_reader reads the lock window of a locked tevorin-student on a private
# Xvfb (one 1920x1080 screen, Qt on Mesa's llvmpipe) a few hundred times a second and notes, for each
# new stamp, how old it was when its pixels were there. 1920x1080 detailed pattern, 30 fps, 6 Mbit/s,
# tier-tagged (stamped frames), (a) over the link on loopback and (b) by multicast between network
# namespaces (198.18.0.0/15; skipped without root), where the student also notes each frame's arrival.
# A reading is late by at most one read period (1000 / reads per second ms).
# Usage: bench/glass_to_glass.sh BUILD_DIR [SECONDS]   (default 20 s a run)
# SMOKE=1: a small screen and picture for a few seconds, a check that it still works.
set -euo pipefail
# Ceilings of the p99 capture-to-pixels time, ms: the measured baseline (the slower of two runs on the
# two-core development machine, whose llvmpipe, decoder and encoder share both cores) with half again
# as headroom.
link_baseline_p99_ms=252
multicast_baseline_p99_ms=275
headroom=1.5
here=$(dirname "$0")
source "$here/lib/listening-port.sh"
source "$here/lib/netns-lab.sh"
source "$here/lib/private-display.sh"
build=$(cd "$1" && pwd)
seconds=${2:-20}
screen=1920x1080
size=1920x1080
bitrate=6000000
skip=3 # start-up left out: the first keyframe, the first uploads, the encoder settling
rate=500
if [[ -n "${SMOKE:-}" ]]; then
  screen=640x480
  size=320x240
  bitrate=500000
  seconds=${2:-3}
  skip=1
fi
student="$build/src/app/tevorin-student"
teacher="$build/tools/tevorin-teacher"
reader="$build/bench/glass_to_glass_reader"
for tool in Xvfb; do
  command -v "$tool" > /dev/null || { echo "glass_to_glass: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
lab=tvg$$
xvfb=""
pid=""
watcher=""
cleanup() {
  for p in "$watcher" "$pid" "$xvfb"; do
    [[ -n "$p" ]] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  netns_lab_destroy "$lab"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "glass_to_glass: $*" >&2
  exit 1
}
start_private_display $((150 + $$ % 40)) "$screen" "$work/xvfb.log" ||
  fail "Xvfb did not start on $display: $(cat "$work/xvfb.log")"

renderer=""

# run_case NAME NETNS-OR-EMPTY: one student on the display (in the namespace, if given), locked and sent
# the stamped stream; prints the figures and sets case_p99.
run_case() {
  local name=$1 netns=$2 home="$work/$1" run=() address port
  mkdir -p -m 700 "$home" "$home/config" "$home/state" "$home/runtime"
  local frame_log=()
  if [[ -n "$netns" ]]; then
    # Multicast frames are noted as they arrive: the age at arrival splits the teacher's part
    # (capture, encoding, sending) from the student's (reassembly, decoding, drawing).
    frame_log=(--frame-log "$home/frames")
    run=(ip netns exec "$netns")
    address=$(netns_lab_student_address 0)
    port=4477
  else
    address=127.0.0.1
    port=47850
    while (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; do port=$((port + 1)); done
  fi
  # Qt's messages (the renderer) go to stderr, the in-app log to stdout.
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" \
    TEVORIN_FORBID_POWER=1 DISPLAY="$display" QSG_INFO=1 \
    "${run[@]}" "$student" --student-name glass-bench --port "$port" "${frame_log[@]}" > "$home/student.log" 2> "$home/qt.log" &
  pid=$!
  wait_for grep -qs "正在監聽" "$home/student.log" || fail "$name: the student did not start listening"
  [[ -n "$netns" ]] || port=$(listening_port "$pid") || fail "$name: the student listens on no port"
  local teacher_run=()
  [[ -n "$netns" ]] && teacher_run=(ip netns exec "$(netns_lab_teacher "$lab")")
  "${teacher_run[@]}" "$teacher" --timeout 20 send "$address:$port" lock > "$home/lock.json" ||
    fail "$name: lock was not acknowledged"
  [[ -n "$renderer" ]] || renderer="Qt RHI $(sed -n 's/.*Using QRhi with backend \([A-Za-z0-9]*\).*/\1/p' "$home/qt.log" | head -n 1) on $(
    sed -n 's/.*OpenGL VENDOR: .* RENDERER: \(.*\) VERSION: .*/\1/p' "$home/qt.log" | head -n 1)"

  # The reader waits for the lock window itself (in the Composite overlay, out of xdotool's sight).
  DISPLAY="$display" "$reader" --window lock --picture "$size" --rate "$rate" --skip "$skip" \
    > "$home/reader.json" 2> "$home/reader.log" &
  watcher=$!
  wait_for grep -qs "reading window" "$home/reader.log" || fail "$name: no lock window: $(cat "$home/reader.log")"
  local target=("$address:$port")
  [[ -n "$netns" ]] && target=(--multicast "$address:$port")
  "${teacher_run[@]}" "$teacher" --pattern detailed --size "$size" --fps 30 --bitrate "$bitrate" --duration "$seconds" \
    --tier primary --stamp-time stream "${target[@]}" > "$home/stream.json" || fail "$name: the stream failed: $(cat "$home/stream.json")"
  # The last pictures still on their way to the screen.
  sleep 0.5
  kill -TERM "$watcher"
  wait "$watcher" || fail "$name: the reader failed: $(cat "$home/reader.log")"
  watcher=""
  kill "$pid"
  wait "$pid" 2> /dev/null || true
  pid=""

  local figures sent
  figures=$(cat "$home/reader.json")
  sent=$(sed -n 's/.*"frames":\([0-9]*\).*/\1/p' "$home/stream.json")
  field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p" <<< "$figures"; }
  case_p99=$(field p99Ms)
  [[ "$(field measured)" -gt 0 ]] || fail "$name: no stamped picture read off the lock window ($figures)"
  echo "$name: frames seen $(field stamps) of $sent sent; capture-to-pixels p50 $(field p50Ms) ms, p95 $(field p95Ms) ms," \
    "p99 $(field p99Ms) ms, max $(field maxMs) ms over $(field measured) frames after the first $skip s"
  if [[ -s "$home/frames" ]]; then
    sort -n -k4 "$home/frames" | awk -v skip="$skip" 'NR == 1 { first = $4 } $4 - first >= skip * 1e6 { print ($4 - $3) / 1000 }' |
      sort -g | awk -v name="$name" '{ age[n++] = $1 } END {
        if (n == 0) exit
        printf "%s: capture-to-arrival at the student p50 %.1f ms, p95 %.1f ms, p99 %.1f ms over %d frames\n", name,
          age[int(0.50 * (n - 1))], age[int(0.95 * (n - 1))], age[int(0.99 * (n - 1))], n }'
  fi
  echo "$name: reader $(field readsPerSecond) reads per second ($(field readMs) ms a read, $(field cpuPercent) % of one core, region $(
    sed -n 's/.*"region":"\([^"]*\)".*/\1/p' <<< "$figures"), $(field unreadable) unreadable)"
}

# verdict NAME P99 BASELINE: the figure against its ceiling (none set: report only).
verdict() {
  local name=$1 p99=$2 baseline=$3
  if [[ -n "${SMOKE:-}" ]]; then
    echo "$name: p99 $p99 ms (a smoke run: no verdict)"
  elif awk -v b="$baseline" 'BEGIN { exit !(b > 0) }'; then
    awk -v n="$name" -v p="$p99" -v b="$baseline" -v h="$headroom" 'BEGIN {
      c = b * h
      printf "%s: p99 %.1f ms, target: report (baseline %.1f ms p99), ceiling %.1f ms: %s\n", n, p, b, c, p <= c ? "met" : "missed" }'
  else
    echo "$name: p99 $p99 ms, target: report (no baseline set yet)"
  fi
}

echo "glass to glass: $screen screen, $size detailed picture at 30 fps and $((bitrate / 1000)) kbit/s, $seconds s a run"
run_case link ""
link_p99=$case_p99
echo "renderer: $renderer"
verdict link "$link_p99" "$link_baseline_p99_ms"
if netns_lab_create 1 "$lab"; then
  run_case multicast "$(netns_lab_student "$lab" 0)"
  verdict multicast "$case_p99" "$multicast_baseline_p99_ms"
else
  echo "multicast: skipped, no network namespaces"
fi
