#!/usr/bin/env bash
# bench/faststart_vs_ffmpeg.sh [build folder]: moves the index of the same
# 50 MB file (index at the end) to the front with our rewrite and with
# "ffmpeg -c copy -movflags +faststart", several times each, and prints the
# best wall time of each and their ratio. Build first with
#   scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
tool=$build/bench/faststart_bench
runs=${RUNS:-5}
[ -x "$tool" ] || { echo "missing $tool: build the benchmarks first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$top/bench/make_test_mp4.sh" "$work/source.mp4"
echo "file: $(stat -c %s "$work/source.mp4") bytes"

now() { date +%s.%N; }
best_ours=; best_ffmpeg=
ratios=()
for _ in $(seq "$runs"); do
  cp "$work/source.mp4" "$work/ours.mp4"; sync
  t0=$(now); "$tool" --rewrite "$work/ours.mp4"; t1=$(now)
  t=$(echo "$t1 - $t0" | bc -l)
  [ -z "$best_ours" ] || [ "$(echo "$t < $best_ours" | bc -l)" = 1 ] && best_ours=$t
  t_ours=$t

  rm -f "$work/ffmpeg.mp4"; sync
  t0=$(now); ffmpeg -v error -y -i "$work/source.mp4" -map 0 -c copy -movflags +faststart "$work/ffmpeg.mp4"; t1=$(now)
  t=$(echo "$t1 - $t0" | bc -l)
  [ -z "$best_ffmpeg" ] || [ "$(echo "$t < $best_ffmpeg" | bc -l)" = 1 ] && best_ffmpeg=$t
  ratios+=("$(echo "$t_ours / $t" | bc -l)")
done

printf 'ours (read, shift, write + fsync, rename): %.3f s\n' "$best_ours"
printf 'ffmpeg -c copy -movflags +faststart:      %.3f s\n' "$best_ffmpeg"
printf 'ratio ffmpeg / ours: %.1f\n' "$(echo "$best_ffmpeg / $best_ours" | bc -l)"
python3 - "${ratios[@]}" <<'PY'
import statistics, sys
r = [float(x) for x in sys.argv[1:]]
print(f"tableau: index en tête d'un MP4 de 50 Mo | temps | {statistics.median(r):.2f} | {min(r):.2f}–{max(r):.2f} | {len(r)} paires")
PY
