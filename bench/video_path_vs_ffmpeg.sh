#!/usr/bin/env bash
# Our capture + NV12 conversion + H.264 path against ffmpeg's x11grab +
# libx264 doing the same work: the same Xvfb screen (1920x1080, animated by
# BM_paint_screen), the same length, 60 frames a second, the same x264
# preset, tune, GOP and bit rate. Prints CPU seconds per second of video for
# both, their ratio, and the frames each encoded and skipped.
#   bench/video_path_vs_ffmpeg.sh [build folder, default build-bench] [seconds, default 10]
# Build first: scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-10}
bench=$build/bench/video_path_bench
[ -x "$bench" ] || { echo "absent : $bench (construire avec -DTARVO_BENCH=ON)" >&2; exit 2; }

. "$(dirname "$0")/bench_peers.sh"
bench_xvfb 1920x1080
export TARVO_STUDIO_SOFTWARE_ENCODER=1

paint() {  # animates the screen a bit longer than one run
  TARVO_BENCH_PAINT_SECONDS=$((seconds + 3)) "$bench" --benchmark_filter=BM_paint_screen >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
}

# Ours.
paint
TARVO_BENCH_SECONDS=$seconds "$bench" --benchmark_filter=BM_video_path_realtime \
  --benchmark_format=json >"$work/ours.json" 2>"$work/ours.err"
wait "${pids[-1]}" 2>/dev/null || true
read -r ours_cpu ours_encoded ours_skipped ours_name < <(python3 - "$work/ours.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("ours: " + b.get("error_message", "?"))
print(b["cpu_s_per_video_s"], int(b["frames_encoded"]), int(b["frames_skipped"]), b.get("label", ""))
PY
)

# ffmpeg.
paint
TIMEFORMAT='%U %S'
{ time ffmpeg -hide_banner -nostdin -f x11grab -framerate 60 -video_size 1920x1080 -t "$seconds" -i "$DISPLAY" \
    -c:v libx264 -preset veryfast -tune zerolatency -g 60 -bf 0 -b:v 12M -maxrate 12M -bufsize 12M \
    -x264-params nal-hrd=cbr:force-cfr=1:scenecut=0 -pix_fmt nv12 -f null - >"$work/ffmpeg.out" 2>"$work/ffmpeg.err"; } \
  2>"$work/ffmpeg.time"
wait "${pids[-1]}" 2>/dev/null || true
read -r user sys <"$work/ffmpeg.time"
ff_frames=$(grep -o 'frame= *[0-9]*' "$work/ffmpeg.err" | tail -n1 | grep -o '[0-9]*$')
ff_drop=$(grep -o 'drop=[0-9]*' "$work/ffmpeg.err" | tail -n1 | grep -o '[0-9]*$' || true)
ff_expected=$((seconds * 60))
ff_skipped=${ff_drop:-$((ff_expected > ff_frames ? ff_expected - ff_frames : 0))}
ff_cpu=$(python3 -c "print(($user + $sys) / $seconds)")

python3 - "$ours_cpu" "$ff_cpu" <<PY
import sys
ours, ff = float(sys.argv[1]), float(sys.argv[2])
print(f"écran 1920x1080 @60 ips, {$seconds} s, x264 veryfast zerolatency, GOP 60, sans B, 12 Mb/s CBR")
ours_ms = ours * $seconds * 1000 / max($ours_encoded, 1)
ff_ms = ff * $seconds * 1000 / max($ff_frames, 1)
print(f"nous ($ours_name) : {ours:.3f} s CPU par s de vidéo ({ours_ms:.1f} ms par image), images encodées $ours_encoded, sautées $ours_skipped")
print(f"ffmpeg x11grab    : {ff:.3f} s CPU par s de vidéo ({ff_ms:.1f} ms par image), images encodées $ff_frames, sautées $ff_skipped")
print(f"rapport nous/ffmpeg : {ours / ff:.2f} par s de vidéo, {ours_ms / ff_ms:.2f} par image")
PY
