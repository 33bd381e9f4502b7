# Sourced by the benchmark scripts. A student given --port falls back to a port the system picks
# when its own is taken meanwhile; this reads the port process PID really listens on.
listening_port() {
  local pid=$1 port
  for _ in $(seq 400); do
    port=$(ss -ltnpH 2>/dev/null | awk -v p="pid=$pid," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }')
    if [[ -n "$port" ]]; then echo "$port"; return 0; fi
    sleep 0.05
  done
  return 1
}
