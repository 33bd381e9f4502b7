# Sourced by the benchmark scripts. record_stream BUILD_DIR FILE TEACHER_OPTION...: starts a headless
# student on a free loopback port (state in a temporary folder, no sound server), streams to it with
# `tevorin-teacher TEACHER_OPTION... --record FILE stream`, and stops the student again. Returns the
# teacher's status; the student never outlives the call.
source "$(dirname "${BASH_SOURCE[0]}")/listening-port.sh"

record_stream() {
  local build=$1 file=$2 home port pid status=0
  shift 2
  home=$(mktemp -d)
  port=47650
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" TEVORIN_FORBID_POWER=1 \
    PULSE_SERVER="unix:$home/none" \
    "$build/src/app/tevorin-student" --headless --student-name recorder --port "$port" > "$home/student.log" 2>&1 &
  pid=$!
  for _ in $(seq 400); do grep -q "正在監聽" "$home/student.log" 2>/dev/null && break; sleep 0.05; done
  if port=$(listening_port "$pid"); then
    "$build/tools/tevorin-teacher" "$@" --record "$file" stream "127.0.0.1:$port" > /dev/null || status=$?
  else
    echo "record_stream: the student did not start" >&2
    status=1
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
  return "$status"
}
