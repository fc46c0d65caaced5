#!/usr/bin/env bash
# Steady cost of a recording session (screen capture, H.264 with the software
# encoder, PC sound and microphone into their rings) against ffmpeg grabbing
# the same screen and sound: CPU seconds per second and peak resident memory
# of each whole process, the screen animated the same way for both.
#   bench/recording_cost_vs_ffmpeg.sh [build folder, default build-bench] [seconds, default 60]
# Build first: scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-60}
bench=$build/bench/recording_cost_bench
painter=$build/bench/video_path_bench
for b in "$bench" "$painter"; do
  [ -x "$b" ] || { echo "absent : $b (construire avec -DTARVO_BENCH=ON)" >&2; exit 2; }
done

. "$(dirname "$0")/bench_peers.sh"
bench_xvfb 1280x720
bench_pulse
export TARVO_STUDIO_SOFTWARE_ENCODER=1
export HOME="$work/home" && mkdir -p "$HOME"

# Runs a command, then prints its user + system CPU seconds and peak RSS (KiB);
# stops the script when the command fails.
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
if done.returncode != 0:  # a command that failed at once would look cheap
    sys.exit(f"échec de {sys.argv[1]} ({done.returncode}) : " + done.stderr.decode(errors="replace")[-2000:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime, r.ru_maxrss)
PY
}

paint() {  # animates the screen a bit longer than one run
  TARVO_BENCH_PAINT_SECONDS=$((seconds + 3)) "$painter" --benchmark_filter=BM_paint_screen >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
}

paint
read -r ours_cpu ours_rss < <(measure env TARVO_BENCH_SECONDS="$seconds" "$bench" --benchmark_out="$work/ours.json" \
  --benchmark_out_format=json)
wait "${pids[-1]}" 2>/dev/null || true
read -r skipped encoder < <(python3 - "$work/ours.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("nous : " + b.get("error_message", "?"))
print(int(b.get("frames_skipped", 0)), b.get("label", ""))
PY
)

paint
# The same encoder settings as the session's software encoder: x264 veryfast,
# zero latency, NV12 input, High profile, constant 6 Mbit/s with filler (nal-hrd=cbr),
# a keyframe every second, no B-frames.
read -r ff_cpu ff_rss < <(measure ffmpeg -hide_banner -nostdin -f x11grab -framerate 30 -video_size 1280x720 \
  -t "$seconds" -i "$DISPLAY" -f pulse -t "$seconds" -i default -pix_fmt nv12 -c:v libx264 -preset veryfast -tune zerolatency \
  -profile:v high -b:v 6M -maxrate 6M -bufsize 6M -g 30 -keyint_min 30 -bf 0 \
  -x264-params force-cfr=1:nal-hrd=cbr:scenecut=0 -c:a aac -f null -)
wait "${pids[-1]}" 2>/dev/null || true

python3 - <<PY
s = $seconds
ours, ff = $ours_cpu / s, $ff_cpu / s
print(f"session d'enregistrement 1280x720 @30 ips, {s} s, x264 + son PC + micro")
print(f"nous ($encoder) : {ours:.3f} s CPU par s, mémoire résidente max {$ours_rss / 1024:.0f} Mio, images sautées $skipped")
print(f"ffmpeg          : {ff:.3f} s CPU par s, mémoire résidente max {$ff_rss / 1024:.0f} Mio")
print(f"rapport nous/ffmpeg : CPU {ours / ff:.2f}, mémoire {$ours_rss / $ff_rss:.2f}")
PY
