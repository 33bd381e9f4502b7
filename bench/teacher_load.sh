#!/usr/bin/env bash
# End-to-end load: one headless student, `tevorin-teacher load` with 64 links x 1,000 pings,
# once over plain WebSocket and once over TLS-PSK. Prints one JSON report line per run.
# Usage: bench/teacher_load.sh BUILD_DIR [CONNECTIONS] [PINGS]
set -euo pipefail
build=$1
connections=${2:-64}
pings=${3:-1000}
student="$build/src/app/tevorin-student"
teacher="$build/tools/tevorin-teacher"
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  for p in $(seq 47600 47700); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2; exit 1
}

run() {
  local label=$1; shift
  local port; port=$(free_port)
  HOME="$work/home" XDG_CONFIG_HOME="$work/config-$label" XDG_STATE_HOME="$work/state-$label" TEVORIN_FORBID_POWER=1 \
    "$student" --headless --student-name "bench-$label" --port "$port" "$@" > "$work/student-$label.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q "正在監聽" "$work/student-$label.log" 2>/dev/null && break; sleep 0.05; done
  local pin=()
  [[ $# -gt 0 ]] && pin=(--classroom-pin 123456)
  echo -n "$label: "
  "$teacher" "${pin[@]}" --connections "$connections" --pings "$pings" load "127.0.0.1:$port"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

mkdir -p "$work/home"
run plain
run tls --classroom-pin 123456
