#!/usr/bin/env bash
# Where a steady recording session spends its CPU: perf samples the whole
# bench process (every thread) while it records the animated screen (ffplay
# showing testsrc2 full screen), then prints the top entries by own time.
#   bench/profile.sh [build folder, default build-bench] [seconds, default 15] [WxH, default 1920x1080] [fps, default 60]
# A Release build; for call stacks through our code add
# -DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer (perf's own unwinding is used otherwise).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-15}
size=${3:-1920x1080}
fps=${4:-60}
bench=$build/bench/recording_cost_bench
[ -x "$bench" ] || { echo "absent : $bench (construire avec -DTARVO_BENCH=ON)" >&2; exit 2; }
command -v perf >/dev/null || { echo "absent : perf (paquet linux-perf)" >&2; exit 2; }
. "$(dirname "$0")/bench_peers.sh"
unset DISPLAY
bench_xvfb "$size"
bench_pulse
export TARVO_STUDIO_SOFTWARE_ENCODER=1
export HOME="$work/home" && mkdir -p "$HOME"
rate=$(( ${size#*x} >= 1080 ? 12000000 : 6000000 ))
taskset -c "${PAINT_CPUS:-4-7}" ffplay -hide_banner -loglevel error -nostats -an -fs -noborder -left 0 -top 0 \
  -f lavfi "testsrc2=size=$size:rate=$fps" >/dev/null 2>&1 &
pids+=($!)
sleep 1.5
TARVO_BENCH_SECONDS=$seconds TARVO_BENCH_FPS=$fps TARVO_BENCH_BITRATE=$rate \
  perf record -q -F 999 -g -o "$work/perf.data" -- taskset -c "${CPUS:-0-3}" "$bench" >/dev/null 2>"$work/perf.err" \
  || { cat "$work/perf.err" >&2; exit 1; }
echo "== par bibliothèque"
perf report -i "$work/perf.data" --no-children --sort dso --percent-limit 0.5 --stdio -g none 2>/dev/null \
  | grep -v '^#' | sed '/^$/d' | head -15
echo "== par fonction"
perf report -i "$work/perf.data" --no-children --sort dso,sym --percent-limit 0.4 --stdio -g none 2>/dev/null \
  | grep -v '^#' | sed '/^$/d' | head -30
