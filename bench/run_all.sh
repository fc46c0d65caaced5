#!/usr/bin/env bash
# Every side-by-side comparison with its peer, one after the other, then one
# table of their ratios (ours / peer: below 1 is better for CPU and time).
#   bench/run_all.sh [build folder, default build-bench]
# Each comparison alternates ours and the peer and reports the median ratio
# of the pairs with its min–max (see each script for its own settings:
# PAIRS, CPUS, PAINT_CPUS, CASES). SKIP lists scripts to leave out, e.g.
# SKIP="live_publish page_cpu".
# Build first: scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-bench}
skip=" ${SKIP:-} "
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for script in recording_cost_vs_ffmpeg video_path_vs_ffmpeg clip_save_bench faststart_vs_ffmpeg av_offset live_publish_vs_ffmpeg; do
  [[ $skip == *" ${script%%_vs_ffmpeg} "* || $skip == *" $script "* ]] && continue
  echo "== $script"
  if ! "$here/$script.sh" "$build" 2>&1 | tee -a "$log"; then failed+=("$script"); fi
done
echo
printf '%-48s %-6s %-8s %-12s %s\n' "comparaison" "mesure" "rapport" "min–max" "notes"
grep '^tableau: ' "$log" | sed 's/^tableau: //' | while IFS='|' read -r name what ratio range notes; do
  printf '%-48s %-6s %-8s %-12s %s\n' "$(echo $name)" "$(echo $what)" "$(echo $ratio)" "$(echo $range)" "$(echo $notes)"
done
[ ${#failed[@]} -eq 0 ] || { echo "échec : ${failed[*]}" >&2; exit 1; }
