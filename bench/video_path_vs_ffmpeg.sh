#!/usr/bin/env bash
# Our capture + NV12 conversion + H.264 path against ffmpeg's x11grab +
# libx264 doing the same work: the same Xvfb screen (1920x1080, ffplay
# showing testsrc2 full screen at 60 fps), the same length, 60 frames a
# second, the same x264 preset, tune, GOP and bit rate. Runs alternate (ours,
# ffmpeg, …; PAIRS pairs, default 3) on the same processors (CPUS, default
# 0-3; the painter on PAINT_CPUS, default 4-7). Prints each run's CPU seconds
# per second of video and frames, then the median ratio with its min–max.
#   bench/video_path_vs_ffmpeg.sh [build folder, default build-bench] [seconds, default 10]
# Build first: scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-10}
pairs=${PAIRS:-3}
cpus=${CPUS:-0-3}
paint_cpus=${PAINT_CPUS:-4-7}
bench=$build/bench/video_path_bench
[ -x "$bench" ] || { echo "absent : $bench (construire avec -DTARVO_BENCH=ON)" >&2; exit 2; }

. "$(dirname "$0")/bench_peers.sh"
bench_xvfb 1920x1080
export TARVO_STUDIO_SOFTWARE_ENCODER=1

paint() {  # animates the screen a bit longer than one run
  taskset -c "$paint_cpus" ffplay -hide_banner -loglevel error -nostats -an -fs -noborder -left 0 -top 0 \
    -f lavfi "testsrc2=size=1920x1080:rate=60" >/dev/null 2>&1 &
  pids+=($!)
  sleep 1.5
}
unpaint() { kill "${pids[-1]}" 2>/dev/null || true; wait "${pids[-1]}" 2>/dev/null || true; }

: >"$work/runs"
for pair in $(seq "$pairs"); do
  paint
  TARVO_BENCH_SECONDS=$seconds taskset -c "$cpus" "$bench" --benchmark_filter=BM_video_path_realtime \
    --benchmark_format=json >"$work/ours.json" 2>"$work/ours.err"
  unpaint
  read -r ours_cpu ours_encoded ours_skipped < <(python3 - "$work/ours.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("ours: " + b.get("error_message", "?"))
print(b["cpu_s_per_video_s"], int(b["frames_encoded"]), int(b["frames_skipped"]))
PY
)
  paint
  TIMEFORMAT='%U %S'
  { time taskset -c "$cpus" ffmpeg -hide_banner -nostdin -f x11grab -framerate 60 -video_size 1920x1080 -t "$seconds" \
      -i "$DISPLAY" -c:v libx264 -preset veryfast -tune zerolatency -g 60 -bf 0 -b:v 12M -maxrate 12M -bufsize 12M \
      -x264-params nal-hrd=cbr:force-cfr=1:scenecut=0 -pix_fmt nv12 -f null - >"$work/ffmpeg.out" 2>"$work/ffmpeg.err"; } \
    2>"$work/ffmpeg.time"
  unpaint
  read -r user sys <"$work/ffmpeg.time"
  ff_frames=$(tr '\r' '\n' <"$work/ffmpeg.err" | grep -o 'frame= *[0-9]*' | tail -n1 | grep -o '[0-9]*$' || echo 0)
  ff_cpu=$(python3 -c "print(($user + $sys) / $seconds)")
  echo "paire $pair : nous $ours_cpu s CPU/s ($ours_encoded images, $ours_skipped sautées), ffmpeg $ff_cpu s CPU/s ($ff_frames images)"
  echo "$ours_cpu $ff_cpu $ours_skipped $((seconds * 60 > ff_frames ? seconds * 60 - ff_frames : 0))" >>"$work/runs"
done

python3 - "$work/runs" <<'PY'
import statistics, sys
runs = [l.split() for l in open(sys.argv[1])]
ratios = [float(o) / float(f) for o, f, *_ in runs]
med = statistics.median(ratios)
lost = f"{max(int(r[2]) for r in runs)}/{max(int(r[3]) for r in runs)}"
print(f"écran 1920x1080 @60 ips, x264 veryfast zerolatency, GOP 60, sans B, 12 Mb/s CBR")
print(f"rapport nous/ffmpeg par s de vidéo : {med:.2f} ({min(ratios):.2f}–{max(ratios):.2f}), perdues nous/ffmpeg {lost}")
print(f"tableau: chemin vidéo seul 1080p60 | CPU | {med:.2f} | {min(ratios):.2f}–{max(ratios):.2f} | {len(runs)} paires, perdues {lost}")
PY
