#!/usr/bin/env bash
# End-to-end load: `tevorin-teacher load` with CONNECTIONS links x PINGS pings against one headless
# student, over plain WebSocket and over TLS-PSK, and the same load against a bare Boost.Beast server
# that only answers ping with pong. Prints one JSON report line per run, then the plain student's p99
# and total time as ratios of the bare server's. Both share the machine's cores with the load client,
# so one run of each varies by a third: the plain student and the bare server run ROUNDS times,
# alternately, and the ratios are of their medians.
# Usage: [ROUNDS=3] bench/teacher_load.sh BUILD_DIR [CONNECTIONS] [PINGS]
set -euo pipefail
build=$1
connections=${2:-64}
pings=${3:-1000}
rounds=${ROUNDS:-3}
if [[ -n ${SMOKE:-} && -z ${ROUNDS:-} ]]; then rounds=1; fi # a smoke run only shows that it works
student="$build/src/app/tevorin-student"
teacher="$build/tools/tevorin-teacher"
bare="$build/bench/teacher_load_bare"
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

# load LABEL PORT [teacher options]: the report line, also kept in $work/LABEL.json
load() {
  local label=$1 port=$2; shift 2
  echo -n "$label: "
  "$teacher" "$@" --connections "$connections" --pings "$pings" load "127.0.0.1:$port" | tee "$work/$label.json"
}

run_student() {
  local label=$1; shift
  local port; port=$(free_port)
  HOME="$work/home" XDG_CONFIG_HOME="$work/config-$label" XDG_STATE_HOME="$work/state-$label" TEVORIN_FORBID_POWER=1 \
    "$student" --headless --student-name "bench-$label" --port "$port" "$@" > "$work/student-$label.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q "正在監聽" "$work/student-$label.log" 2>/dev/null && break; sleep 0.05; done
  local pin=()
  [[ $# -gt 0 ]] && pin=(--classroom-pin 123456)
  load "$label" "$port" "${pin[@]}"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

run_bare() {
  local port; port=$(free_port)
  "$bare" "$port" > "$work/bare.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q "listening" "$work/bare.log" 2>/dev/null && break; sleep 0.05; done
  load bare "$port"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

mkdir -p "$work/home"
run_student tls --classroom-pin 123456
for round in $(seq "$rounds"); do
  run_student plain
  mv "$work/plain.json" "$work/plain-$round.json"
  run_bare
  mv "$work/bare.json" "$work/bare-$round.json"
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
runs = lambda label: [json.load(open(f"{work}/{label}-{n}.json")) for n in range(1, rounds + 1)]
student, bare = runs("plain"), runs("bare")
def ratio(key):
    s, b = statistics.median(r[key] for r in student), statistics.median(r[key] for r in bare)
    return round(s / b, 2) if b > 0 else None
print("student/bare: " + json.dumps({"p99": ratio("p99Ms"), "seconds": ratio("seconds"), "rounds": rounds, "target": 1.15}))
PY
