#!/usr/bin/env bash
# bench/clip_save_bench.sh [build folder] [pairs, default 5]: a 30 s 1080p
# H.264 stream at 10 Mbit/s (ffmpeg, one keyframe a second) saved as a clip
# from a full session (ring cut, PC sound and microphone mixed and encoded to
# AAC, MP4 written, index moved first, renamed), against ffmpeg doing the same
# work in one command: the same H.264 copied, the same two PCM sources mixed
# and encoded to AAC at the same rate, "-movflags +faststart". Runs alternate
# (ours, ffmpeg, ours, …), pinned to the same processors (CPUS, default 0-3);
# prints every run, then the median wall times and the median ratio of the
# pairs with its min–max.
# Build first with
#   scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
pairs=${2:-5}
cpus=${CPUS:-0-3}
tool=$build/bench/clip_save_bench
[ -x "$tool" ] || { echo "missing $tool: build the benchmarks first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 31 -c:v libx264 -preset ultrafast \
  -b:v 10M -maxrate 10M -bufsize 20M -bf 0 -g 30 -x264-params keyint=30:scenecut=0:repeat-headers=1:aud=1 \
  -f h264 "$work/stream.h264"
# The tone our tool writes into both sound rings, as 32-bit float PCM.
for s in pc mic; do
  ffmpeg -v error -y -f lavfi -i "sine=frequency=1000:sample_rate=48000,volume=0.3,aformat=channel_layouts=stereo" \
    -t 41 -c:a pcm_f32le "$work/$s.wav"
done
echo "stream: $(stat -c %s "$work/stream.h264") bytes"

now() { date +%s.%N; }
: >"$work/runs"
for pair in $(seq "$pairs"); do
  rm -f "$work/clip.mp4"; sync
  ours_ms=$(taskset -c "$cpus" "$tool" --save "$work/stream.h264" "$work/clip.mp4" 30)
  rm -f "$work/ffmpeg.mp4"; sync
  t0=$(now)
  taskset -c "$cpus" ffmpeg -v error -y -f h264 -r 30 -i "$work/stream.h264" -i "$work/pc.wav" -i "$work/mic.wav" \
    -filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]" -t 30 -c:v copy \
    -c:a aac -b:a 192k -movflags +faststart "$work/ffmpeg.mp4"
  t1=$(now)
  ff_ms=$(echo "($t1 - $t0) * 1000" | bc -l)
  printf 'paire %d : nous %.0f ms, ffmpeg %.0f ms\n' "$pair" "$ours_ms" "$ff_ms"
  echo "$ours_ms $ff_ms" >>"$work/runs"
done
echo "clip: $(stat -c %s "$work/clip.mp4") bytes, $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/clip.mp4") s;" \
  "ffmpeg: $(stat -c %s "$work/ffmpeg.mp4") bytes"

python3 - "$work/runs" <<'PY'
import statistics, sys
runs = [tuple(map(float, l.split())) for l in open(sys.argv[1])]
ratios = [o / f for o, f in runs]
ours = statistics.median(o for o, _ in runs)
ff = statistics.median(f for _, f in runs)
med = statistics.median(ratios)
print(f"save_clip (coupe, mixage, AAC, MP4, index en tête, renommage) : {ours:.0f} ms (médiane)")
print(f"ffmpeg (copie H.264, mixage, PCM→AAC, +faststart)           : {ff:.0f} ms (médiane)")
print(f"rapport nous/ffmpeg : {med:.2f} ({min(ratios):.2f}–{max(ratios):.2f})")
print(f"tableau: sauvegarde d'un clip 30 s 1080p | temps | {med:.2f} | {min(ratios):.2f}–{max(ratios):.2f} | {len(runs)} paires, nous {ours:.0f} ms, ffmpeg {ff:.0f} ms")
PY
