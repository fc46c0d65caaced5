#!/usr/bin/env bash
# bench/clip_save_bench.sh [build folder]: a 30 s 1080p H.264 stream at
# 10 Mbit/s (ffmpeg, one keyframe a second) saved as a clip from a full
# session (ring cut, sound mixed and encoded to AAC, MP4 written, index moved
# first, renamed), against "ffmpeg -c copy -movflags +faststart" of an MP4
# holding the same video with AAC sound. Prints both times and their ratio.
# Build first with
#   scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
tool=$build/bench/clip_save_bench
[ -x "$tool" ] || { echo "missing $tool: build the benchmarks first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 31 -c:v libx264 -preset ultrafast \
  -b:v 10M -maxrate 10M -bufsize 20M -bf 0 -g 30 -x264-params keyint=30:scenecut=0:repeat-headers=1:aud=1 \
  -f h264 "$work/stream.h264"
ffmpeg -v error -y -f h264 -r 30 -i "$work/stream.h264" -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 31 \
  -map 0:v -map 1:a -c:v copy -c:a aac -ac 2 -b:a 192k "$work/source.mp4"
echo "stream: $(stat -c %s "$work/stream.h264") bytes; MP4 for ffmpeg: $(stat -c %s "$work/source.mp4") bytes"

now() { date +%s.%N; }
sync
ours_ms=$("$tool" --save "$work/stream.h264" "$work/clip.mp4" 30)
echo "clip: $(stat -c %s "$work/clip.mp4") bytes, $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/clip.mp4") s"
sync
t0=$(now); ffmpeg -v error -y -i "$work/source.mp4" -map 0 -c copy -movflags +faststart "$work/ffmpeg.mp4"; t1=$(now)
ffmpeg_ms=$(echo "($t1 - $t0) * 1000" | bc -l)

printf 'save_clip (cut, mix, AAC, MP4, index first, rename): %.0f ms\n' "$ours_ms"
printf 'ffmpeg -c copy -movflags +faststart:                %.0f ms\n' "$ffmpeg_ms"
printf 'ratio ours / ffmpeg: %.2f\n' "$(echo "$ours_ms / $ffmpeg_ms" | bc -l)"
