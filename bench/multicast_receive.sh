#!/usr/bin/env bash
# Records a 1920x1080, 30 fps classroom-like stream at 20 Mbit/s with tevorin-teacher against a
# headless student, then runs multicast_receive_bench on it: the stream goes out by multicast over
# loopback at 20 Mbit/s with 1 % loss for SECONDS, and the receive thread's CPU time is set against
# memcpy of the same bytes.
# Usage: bench/multicast_receive.sh BUILD_DIR [SECONDS]
# SMOKE=1 records a small picture and streams it briefly: a check that it still works.
set -euo pipefail
source "$(dirname "$0")/lib/record-stream.sh"
build=$1
seconds=${2:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=1920x1080
record=10
if [[ -n "${SMOKE:-}" ]]; then size=320x240; record=2; fi
record_stream "$build" "$work/stream.rec" --size "$size" --fps 30 --bitrate 20000000 --gop 60 --pattern detailed \
  --duration "$record"
"$build/bench/multicast_receive_bench" "$work/stream.rec" --seconds "$seconds" --mbps 20 --loss 1
