# For the benchmarks that draw: polling, and an Xvfb of their own.

# Polls a command for up to 20 s.
wait_for() {
  for _ in $(seq 400); do "$@" && return 0; sleep 0.05; done
  return 1
}

# start_private_display FIRST SCREEN LOG: starts Xvfb with one SCREEN (WxH) on the first free display
# from FIRST on (no lock file or socket; away from the test services' :97), logging to LOG. Sets
# `display` and `xvfb` (its process); returns 1 when it does not come up.
start_private_display() {
  local number=$1
  while [[ -e "/tmp/.X$number-lock" || -e "/tmp/.X11-unix/X$number" ]]; do number=$((number + 1)); done
  display=":$number"
  Xvfb "$display" -screen 0 "${2}x24" -nolisten tcp > "$3" 2>&1 &
  xvfb=$!
  wait_for test -S "/tmp/.X11-unix/X$number"
}
