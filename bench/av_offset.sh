#!/usr/bin/env bash
# Sound against picture in a clip of a long session (flash and beep at the
# start, after frames skipped under forced load, and at the end), on its own
# virtual screen and sound server: see bench/av_offset_bench.cpp.
#   bench/av_offset.sh [build folder, default build-bench] [seconds, default 300]
# Build first: scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-300}
bench=$build/bench/av_offset_bench
[ -x "$bench" ] || { echo "absent : $bench (construire avec -DTARVO_BENCH=ON)" >&2; exit 2; }
. "$(dirname "$0")/bench_peers.sh"
unset DISPLAY
bench_xvfb 1280x720

bench_pulse
export TARVO_STUDIO_SOFTWARE_ENCODER=1
export HOME="$work/home" && mkdir -p "$HOME"
TARVO_BENCH_SECONDS=$seconds "$bench"
