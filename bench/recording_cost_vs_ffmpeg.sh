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

work=$(mktemp -d /tmp/tarvo-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${pulse_started:-}" ] && pactl exit >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 1280x720x24 -nolisten tcp +extension Composite +extension DAMAGE +extension RANDR \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/display")"
fi
if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit=no -n \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --load="module-null-sink sink_name=tarvo_pc rate=48000 channels=2" \
    --load="module-null-sink sink_name=tarvo_mic rate=48000 channels=2" >"$work/pulse.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pulse_started=1
  pactl set-default-sink tarvo_pc >/dev/null
  pactl set-default-source tarvo_mic.monitor >/dev/null
fi
export TARVO_STUDIO_SOFTWARE_ENCODER=1
export HOME="$work/home" && mkdir -p "$HOME"

# Runs a command, then prints its user + system CPU seconds and peak RSS (KiB).
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
read -r ff_cpu ff_rss < <(measure ffmpeg -hide_banner -nostdin -f x11grab -framerate 30 -video_size 1280x720 \
  -t "$seconds" -i "$DISPLAY" -f pulse -t "$seconds" -i default -c:v libx264 -preset veryfast -tune zerolatency \
  -g 30 -bf 0 -c:a aac -f null -)
wait "${pids[-1]}" 2>/dev/null || true

python3 - <<PY
s = $seconds
ours, ff = $ours_cpu / s, $ff_cpu / s
print(f"session d'enregistrement 1280x720 @30 ips, {s} s, x264 + son PC + micro")
print(f"nous ($encoder) : {ours:.3f} s CPU par s, mémoire résidente max {$ours_rss / 1024:.0f} Mio, images sautées $skipped")
print(f"ffmpeg          : {ff:.3f} s CPU par s, mémoire résidente max {$ff_rss / 1024:.0f} Mio")
print(f"rapport nous/ffmpeg : CPU {ours / ff:.2f}, mémoire {$ours_rss / $ff_rss:.2f}")
PY
