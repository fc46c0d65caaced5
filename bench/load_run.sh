#!/usr/bin/env bash
# bench/load_run.sh [build folder] [seconds] [height]: the load run — a
# recording of a moving 1920x1080 screen at 60 fps (10 minutes at 1080p by
# default) with a clip saved every 5 s while the clip list is read every
# 0.5 s as the page polls it. Prints the run's figures: peak resident memory
# and peak memory held by allocations, of the first and the last minute, and
# their ratios, frames skipped, clips saved, and how many of them ffprobe
# reads whole. Build first with
#   scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-600}
height=${3:-1080}
tool=${TARVO_LOAD_RUN:-$build/bench/tarvo-load-run}
[ -x "$tool" ] || { echo "missing $tool: build the benchmarks first" >&2; exit 1; }
. "$top/bench/bench_peers.sh"
bench_xvfb 1920x1080
bench_pulse

# Sound in the PC-sound sink, and something that moves on the screen so the
# encoder has real work.
ffmpeg -v error -re -f lavfi -i "sine=frequency=440:sample_rate=48000" -f pulse default >/dev/null 2>&1 &
pids+=($!)
if command -v ffplay >/dev/null; then
  SDL_VIDEO_WINDOW_POS=0,0 ffplay -v error -noborder -left 0 -top 0 -x 1920 -y 1080 -f lavfi \
    "testsrc2=size=1920x1080:rate=60" >/dev/null 2>&1 &
  pids+=($!)
fi

# The machine's load along the run, one line a minute.
( while sleep 60; do echo "$(date -u +%H:%M:%S) $(cut -d' ' -f1-3 /proc/loadavg)"; done ) >"$work/load.txt" &
pids+=($!)

TARVO_STUDIO_SOFTWARE_ENCODER=1 /usr/bin/time -v "$tool" "$seconds" "$height" 60 5 "$work/clips" \
  >"$work/figures.txt" 2>"$work/time.txt" || { cat "$work/time.txt" >&2; exit 1; }
cat "$work/figures.txt"
first=$(awk '$1=="rss_first_kb"{print $2}' "$work/figures.txt")
last=$(awk '$1=="rss_last_kb"{print $2}' "$work/figures.txt")
echo "rss_ratio $(echo "scale=4; $last / $first" | bc -l)"
heap_first=$(awk '$1=="heap_first_kb"{print $2}' "$work/figures.txt")
heap_last=$(awk '$1=="heap_last_kb"{print $2}' "$work/figures.txt")
echo "heap_ratio $(echo "scale=4; $heap_last / $heap_first" | bc -l)"
grep -E "Maximum resident|Percent of CPU|Elapsed" "$work/time.txt" | sed 's/^\s*/time: /'
# Why saves failed, if any did.
grep "raté" "$work/time.txt" | sed 's/^clip [0-9]* //' | sort | uniq -c || true
whole=0; total=0
for f in "$work"/clips/*.mp4; do
  total=$((total + 1))
  d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" 2>/dev/null || true)
  [ -n "$d" ] && ffmpeg -v error -i "$f" -f null - >/dev/null 2>&1 && whole=$((whole + 1))
done
echo "clips_readable $whole/$total"
sed 's/^/load: /' "$work/load.txt"
