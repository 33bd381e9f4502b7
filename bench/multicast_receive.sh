#!/usr/bin/env bash
# Records a 1920x1080, 30 fps classroom-like stream at 20 Mbit/s with tevorin-teacher against a
# headless student, then runs multicast_receive_bench on it: the stream goes out by multicast over
# loopback at 20 Mbit/s with 1 % loss for SECONDS, and the receive thread's CPU time is set against
# memcpy of the same bytes.
# Usage: bench/multicast_receive.sh BUILD_DIR [SECONDS]
# SMOKE=1 records a small picture and streams it briefly: a check that it still works.
set -euo pipefail
source "$(dirname "$0")/listening-port.sh"
build=$1
seconds=${2:-30}
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
port=47750
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" TEVORIN_FORBID_POWER=1 \
  "$build/src/app/tevorin-student" --headless --student-name recorder --port "$port" > "$work/student.log" 2>&1 &
pid=$!
for _ in $(seq 400); do grep -q "正在監聽" "$work/student.log" 2>/dev/null && break; sleep 0.05; done
port=$(listening_port "$pid")
size=1920x1080
record=10
if [[ -n "${SMOKE:-}" ]]; then size=320x240; record=2; fi
"$build/tools/tevorin-teacher" --size "$size" --fps 30 --bitrate 20000000 --gop 60 --pattern detailed \
  --duration "$record" --record "$work/stream.rec" stream "127.0.0.1:$port" > /dev/null
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
"$build/bench/multicast_receive_bench" "$work/stream.rec" --seconds "$seconds" --mbps 20 --loss 1
