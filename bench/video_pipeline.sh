#!/usr/bin/env bash
# Records a 1920x1080, 30 fps, 60 s classroom-like stream with tevorin-teacher (small text scrolling
# beside a moving picture, at 6 Mbit/s) against a headless student, then runs video_pipeline_bench on
# it: the receive path per frame against `ffmpeg -threads 1 -i STREAM -f null -`.
# Usage: bench/video_pipeline.sh BUILD_DIR [SECONDS]
# SMOKE=1 records a small picture and runs the benchmark once, briefly: a check that it still works.
set -euo pipefail
source "$(dirname "$0")/lib/record-stream.sh"
build=$1
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=1920x1080
smoke=()
if [[ -n "${SMOKE:-}" ]]; then size=320x240; smoke=(--smoke); fi
record_stream "$build" "$work/stream.rec" --size "$size" --fps 30 --bitrate 6000000 --pattern detailed \
  --duration "$seconds"
"$build/bench/video_pipeline_bench" "$work/stream.rec" ffmpeg --fps 30 "${smoke[@]}"
