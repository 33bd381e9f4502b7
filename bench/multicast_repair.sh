#!/usr/bin/env bash
# XOR against Reed-Solomon parity on a synthetic 1080p30 20 Mbit/s stream, in process: frames
# delivered and intact at 1 % random and 5 % bursty datagram loss, the parity's share of the bytes
# and the receiver's time per repaired message (see multicast_repair_bench.cpp).
# Usage: bench/multicast_repair.sh BUILD_DIR [FRAMES]   (default 18000: ten minutes of stream)
# SMOKE=1: 300 frames, a check that it still runs.
set -euo pipefail
build=$1
args=()
if [[ -n "${SMOKE:-}" ]]; then args+=(--smoke); fi
if [[ $# -ge 2 ]]; then args+=(--frames "$2"); fi
exec "$build/bench/multicast_repair_bench" "${args[@]}"
