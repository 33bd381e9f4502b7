#!/usr/bin/env bash
# Records 10 s of a 1920x1080, 30 fps, 6 Mbit/s classroom-like stream with tier tags, starts a headless
# relay student on loopback and runs relay_fanout_bench against it: one teacher link replays the
# stream in real time to 40 light readers through the relay for SECONDS ("fan-out": relay CPU against
# memcpy, latency), then SECONDS more while one reader stops reading ("isolation").
# Usage: bench/relay_fanout.sh BUILD_DIR [SECONDS]
# SMOKE=1 records a small picture and runs each phase briefly: a check that it still works.
# KEEP=1 keeps the work folder (recording and the relay's log) and names it on exit.
# RUNS=N (default 10, 1 for SMOKE) runs the whole measure N times (one recording, a fresh relay each
# time) and counts the runs whose fan-out p99 met its target; at least 8 of 10 must.
set -euo pipefail
source "$(dirname "$0")/lib/record-stream.sh"
build=$1
seconds=${2:-20}
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  if [[ -n "${KEEP:-}" ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
size=1920x1080
record=10
if [[ -n "${SMOKE:-}" ]]; then size=320x240; record=2; fi
record_stream "$build" "$work/stream.rec" --size "$size" --fps 30 --bitrate 6000000 --gop 60 --pattern detailed \
  --tier primary --duration "$record"

run_once() {
  local port=47750 status=0 registered
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  rm -rf "$work/relay"
  mkdir -p "$work/relay"
  HOME="$work/relay" XDG_CONFIG_HOME="$work/relay/config" XDG_STATE_HOME="$work/relay/state" TEVORIN_FORBID_POWER=1 \
    PULSE_SERVER="unix:$work/none" \
    "$build/src/app/tevorin-student" --headless --relay --student-name relay --port "$port" > "$work/relay.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q "RelayEngine 已啟動" "$work/relay.log" 2>/dev/null && break; sleep 0.05; done
  # The port it really listens on: it falls back to another when its own was taken meanwhile.
  port=$(grep -o "學生端已啟動：.*埠 [0-9]*" "$work/relay.log" | grep -o "[0-9]*$" | head -n 1 || true)
  if [[ -z "$port" ]] || ! grep -q "RelayEngine 已啟動" "$work/relay.log"; then
    echo "relay_fanout: the relay did not start" >&2
    cat "$work/relay.log" >&2
    return 1
  fi
  "$build/bench/relay_fanout_bench" "$work/stream.rec" --relay-pid "$pid" --port "$port" --seconds "$seconds" \
    | tee "$work/run.out" || status=$?
  registered=$(grep -c "RelayEngine 下游節點已註冊" "$work/relay.log" || true)
  echo "relay log: $registered students registered"
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  pid=""
  return "$status"
}

runs=${RUNS:-10}
[[ -n "${SMOKE:-}" ]] && runs=${RUNS:-1}
met=0
failed=0
p99s=()
late=()
for ((run = 1; run <= runs; run++)); do
  [[ $runs -gt 1 ]] && echo "== run $run of $runs"
  run_once || failed=$((failed + 1))
  grep -q '"latencyMet":true' "$work/run.out" 2>/dev/null && met=$((met + 1))
  p99s+=("$(grep -o '"fanOut":{[^}]*"latencyP99Ms":[0-9.]*' "$work/run.out" 2>/dev/null | grep -o '[0-9.]*$' || echo "-")")
  late+=("$(grep -o '"lateCopies":[0-9]*,"lateAtEveryReader":[0-9]*' "$work/run.out" 2>/dev/null |
    sed 's/"lateCopies":\([0-9]*\),"lateAtEveryReader":\([0-9]*\)/\1(\2)/' || echo "-")")
done
status=0
if [[ $runs -gt 1 ]]; then
  required=$(((runs * 8 + 9) / 10))
  verdict=missed
  [[ $met -ge $required ]] && verdict=met
  echo "relay fan-out over $runs runs: p99 ms ${p99s[*]}"
  echo "copies over 5 ms (of them, late at every reader, so before the fan-out): ${late[*]}"
  echo "relay fan-out: p99 target 5 ms met in $met of $runs runs ($required of $runs required: $verdict)"
  [[ $verdict == met ]] || status=1
fi
[[ $failed -eq 0 ]] || status=1
exit "$status"
