#!/usr/bin/env bash
# The lock view under a broadcast: tevorin-student on a private Xvfb with one 1920x1080 screen, locked
# by tevorin-teacher, which then streams the detailed pattern at 1080p, 30 fps and 6 Mbit/s. Xvfb has no
# GPU, so Qt draws through its OpenGL backend on Mesa's llvmpipe (the report names the renderer Qt
# found). Over the steady part of the stream it reports the frames the lock window rendered per second
# (Qt's render timing lines, one per frame and window), the student's processor time per rendered
# frame (/proc, whole process and by thread), and the lock window's render-thread time per frame.
# Usage: bench/lock_view.sh BUILD_DIR [SECONDS]
# SMOKE=1: a small screen and picture for 3 seconds, a check that it still works.
# MAIN_WINDOW=hidden unmaps the main window before locking, as when it has been closed to the tray.
set -euo pipefail
source "$(dirname "$0")/lib/listening-port.sh"
source "$(dirname "$0")/lib/private-display.sh"
build=$(cd "$1" && pwd)
seconds=${2:-20}
screen=1920x1080
size=1920x1080
skip=4 # start-up left out: the first keyframe, the first uploads, the encoder settling
margin=1 # the end of the stream left out
if [[ -n "${SMOKE:-}" ]]; then
  screen=640x480
  size=320x240
  seconds=3
  skip=1
  margin=0.5
fi
if ! awk -v s="$seconds" -v n="$skip" -v m="$margin" 'BEGIN { exit !(s >= n + m + 1) }'; then
  echo "lock_view: SECONDS must leave a second between the first $skip and the last $margin" >&2
  exit 2
fi
student="$build/src/app/tevorin-student"
teacher="$build/tools/tevorin-teacher"
for tool in Xvfb import compare; do
  command -v "$tool" > /dev/null || { echo "lock_view: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb=""
pid=""
stream=""
cleanup() {
  for p in "$stream" "$pid" "$xvfb"; do
    [[ -n "$p" ]] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "lock_view: $*" >&2
  exit 1
}
start_private_display $((190 + $$ % 40)) "$screen" "$work/xvfb.log" ||
  fail "Xvfb did not start on $display: $(cat "$work/xvfb.log")"

port=47750
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
mkdir -m 700 "$work/home" "$work/config" "$work/state" "$work/runtime"
# Qt's messages (renderer, render loop, frame timing) go to stderr, the in-app log to stdout.
HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/runtime" \
  TEVORIN_FORBID_POWER=1 DISPLAY="$display" QSG_INFO=1 QSG_RENDER_TIMING=1 \
  "$student" --student-name lock-bench --port "$port" > "$work/student.log" 2> "$work/qt.log" &
pid=$!
student_pid=$pid
wait_for grep -qs "正在監聽" "$work/student.log" || fail "the student did not start listening"
port=$(listening_port "$pid") || fail "the student listens on no port"

# Windows with a rendered frame. Those before `lock` are the main window's; the new one is the lock window.
frame_windows() {
  sed -n 's/^qt\.scenegraph\.time\.renderloop: \[window \(0x[0-9a-f]*\)\]\[render thread [^]]*\] syncAndRender: frame rendered in .*/\1/p' \
    "$work/qt.log" | sort -u
}
has_frames() { [[ -n "$(frame_windows)" ]]; }
wait_for has_frames || fail "no frame timing from Qt: QSG_RENDER_TIMING had no effect"
frame_windows > "$work/windows.before"
ls "/proc/$pid/task" | sort > "$work/threads.before"

if [[ "${MAIN_WINDOW:-}" == hidden ]]; then
  command -v xdotool > /dev/null || fail "MAIN_WINDOW=hidden needs xdotool"
  DISPLAY="$display" xdotool search --onlyvisible --name "Tevorin" windowunmap --sync %@
fi

"$teacher" --timeout 20 send "127.0.0.1:$port" lock > "$work/lock.json" || fail "lock was not acknowledged"
lock_window() { frame_windows | comm -13 "$work/windows.before" - | head -n 1; }
has_lock_window() { [[ -n "$(lock_window)" ]]; }
wait_for has_lock_window || fail "no lock window rendered"
lock_window=$(lock_window)
# The lock window's render thread is among the threads that started with it. A second for the
# artwork to be drawn in full before its screenshot.
sleep 1
ls "/proc/$pid/task" | sort | comm -13 "$work/threads.before" - > "$work/threads.lock"
DISPLAY="$display" import -window root "$work/artwork.ppm"

"$teacher" --pattern detailed --size "$size" --fps 30 --bitrate 6000000 --duration "$seconds" \
  stream "127.0.0.1:$port" > "$work/stream.json" &
stream=$!
teacher_pid=$stream
started=$(date +%s.%N)

# Two screenshots of the broadcast, compared after the measurement (uncompressed: quick to take).
sleep "$skip"
DISPLAY="$display" import -window root "$work/shot1.ppm"
sleep 0.3
DISPLAY="$display" import -window root "$work/shot2.ppm"

# One sample: wall time and the size of Qt's log, then "id ticks name" for the student, the X server
# and the teacher, then for each of the student's threads (one awk: the sample is taken at once).
sample() {
  {
    date +%s.%N
    stat -c %s "$work/qt.log"
    head -n 1 /proc/stat
  } > "$work/$1.head"
  awk '{ name = $0; sub(/^[0-9]+ \(/, "", name); sub(/\) [^)]*$/, "", name)
         rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
         print (FILENAME ~ /task/ ? "" : "process ") $1, f[12] + f[13], name }' \
    "/proc/$pid/stat" "/proc/$xvfb/stat" "/proc/$stream/stat" "/proc/$pid/task/"*/stat > "$work/$1.ticks" 2>/dev/null || true
}
sample begin
sleep "$(awk -v s="$started" -v n="$(date +%s.%N)" -v d="$seconds" -v m="$margin" 'BEGIN { t = s + d - m - n; print (t > 0 ? t : 0) }')"
sample end
wait "$stream" || fail "the stream failed: $(cat "$work/stream.json")"
stream=""
kill "$pid"
wait "$pid" 2> /dev/null || true
pid=""

# The broadcast must be what the lock window showed: the screen differs from the lock artwork, and
# from itself a moment later (a moving picture, not a still).
# compare exits 1 when the pictures differ; the normalised RMSE is in parentheses.
difference() { { compare -metric RMSE "$1" "$2" null: 2>&1 || true; } | sed -n 's/.*(\([0-9.e+-]*\)).*/\1/p'; }
from_artwork=$(difference "$work/artwork.ppm" "$work/shot1.ppm")
between_shots=$(difference "$work/shot1.ppm" "$work/shot2.ppm")
awk -v a="${from_artwork:-0}" -v b="${between_shots:-0}" 'BEGIN { exit !(a > 0.1 && b > 0.001) }' ||
  fail "the lock window does not show the broadcast (RMSE against the artwork ${from_artwork:-?}, between two shots ${between_shots:-?})"

{ read -r time0; read -r offset0; read -r -a cpu0; } < "$work/begin.head"
{ read -r time1; read -r offset1; read -r -a cpu1; } < "$work/end.head"
# Ticks the whole machine was busy over the span (all but idle and iowait), to judge the competition.
busy=0
for i in 1 2 3 6 7 8; do busy=$((busy + cpu1[i] - cpu0[i])); done
head -c "$offset1" "$work/qt.log" | tail -c +$((offset0 + 1)) > "$work/qt.span"
renderer=$(sed -n 's/.*OpenGL VENDOR: .* RENDERER: \(.*\) VERSION: .*/\1/p' "$work/qt.log" | head -n 1)
loop=$(sed -n 's/^qt\.scenegraph\.general: \([a-z]*\) render loop$/\1/p' "$work/qt.log" | head -n 1)
backend=$(sed -n 's/.*Using QRhi with backend \([A-Za-z0-9]*\).*/\1/p' "$work/qt.log" | head -n 1)

awk -v span="$(awk -v a="$time0" -v b="$time1" 'BEGIN { print b - a }')" -v hz="$(getconf CLK_TCK)" \
  -v gui="$student_pid" -v xserver="$xvfb" -v teacher="$teacher_pid" -v lockWindow="$lock_window" -v screen="$screen" -v size="$size" \
  -v seconds="$seconds" -v skip="$skip" -v renderer="${renderer:-unknown}" -v loop="${loop:-unknown}" \
  -v backend="${backend:-unknown}" -v mainWindow="${MAIN_WINDOW:-shown}" -v fromArtwork="$from_artwork" \
  -v betweenShots="$between_shots" -v busy="$busy" -v cores="$(nproc)" '
  FILENAME ~ /threads.lock$/ { lockThread[$1] = 1; next }
  FILENAME ~ /ticks$/ {
    sign = FILENAME ~ /begin/ ? -1 : 1
    if ($1 == "process") { process[$2] += sign * $3; next }
    name = $0; sub(/^[0-9]+ [0-9]+ /, "", name)
    group = $1 == gui ? "gui" : name == "QSGRenderThread" ? ($1 in lockThread ? "lock" : "main") : \
            name ~ /^llvmpipe-/ ? "raster" : name == "tevorin-student" ? "workers" : "qt"
    ticks[group] += sign * $2
    next
  }
  FILENAME ~ /stream.json$/ {
    sent = $0; sub(/.*"frames":/, "", sent); sub(/,.*/, "", sent)
    took = $0; sub(/.*"seconds":/, "", took); sub(/[,}].*/, "", took)
    next
  }
  /syncAndRender: frame rendered in/ {
    window = $0; sub(/^[^[]*\[window /, "", window); sub(/\].*/, "", window)
    if (window != lockWindow) { otherFrames++; next }
    line = $0; sub(/.*frame rendered in /, "", line); gsub(/ms|sync=|render=|swap=|,/, "", line)
    split(line, f, " ")
    frames++; total += f[1]; syncRender += f[2] + f[3]; swap += f[4]
  }
  END {
    if (frames == 0) { print "lock_view: the lock window rendered no frame in the measured span" > "/dev/stderr"; exit 1 }
    perFrame = 1000 / hz / frames
    student = process[gui]
    other = student
    for (g in ticks) if (g != "qt") other -= ticks[g]
    printf "lock view: %s screen, %s picture at 30 fps and 6 Mbit/s for %d s; measured %.1f s from %d s on\n", screen, size, seconds, span, skip
    printf "renderer: Qt RHI %s on %s, %s render loop; the main window %s under the lock\n", backend, renderer, loop, mainWindow
    printf "lock window: %.1f frames per second (%d frames); other windows: %.1f per second\n", frames / span, frames, otherFrames / span
    printf "student CPU per lock-window frame: %.2f ms (%.0f%% of one core), of which\n", student * perFrame, 100 * student / hz / span
    printf "  lock window render thread %.2f ms, main window render thread %.2f ms,\n", ticks["lock"] * perFrame, ticks["main"] * perFrame
    printf "  llvmpipe rasteriser threads (both windows) %.2f ms, GUI thread %.2f ms,\n", ticks["raster"] * perFrame, ticks["gui"] * perFrame
    printf "  receive and decode (worker threads) %.2f ms, other %.2f ms\n", ticks["workers"] * perFrame, other * perFrame
    printf "lock window render thread, wall time per frame (Qt, whole ms): sync+render %.2f ms, swap %.2f ms, frame %.2f ms\n", syncRender / frames, swap / frames, total / frames
    printf "X server CPU per frame %.2f ms; the teacher (encoder) used %.0f%% of one core and sent %d frames in %.1f s (%.1f per second)\n", process[xserver] * perFrame, 100 * process[teacher] / hz / span, sent, took, sent / took
    printf "machine: %d cores, %.0f%% busy over the span, %.0f%% of it by the student, the X server and the teacher\n", cores, 100 * busy / hz / span / cores, 100 * (student + process[xserver] + process[teacher]) / busy
    printf "screen against the lock artwork: RMSE %.3f; two shots 0.3 s apart: RMSE %.3f\n", fromArtwork, betweenShots
  }' "$work/threads.lock" "$work/begin.ticks" "$work/end.ticks" "$work/stream.json" "$work/qt.span"
