#!/usr/bin/env bash
# Steady cost of a recording session (screen capture, H.264 with the software
# encoder, PC sound and microphone into their rings) against ffmpeg grabbing
# the same screen and the same two sound sources with the same x264 settings:
# CPU seconds per second and peak resident memory of each whole process.
#
# Cases: 1280x720 at 30 fps (6 Mbit/s) and 1920x1080 at 60 fps (12 Mbit/s),
# each on an animated screen and on a still one. The animated screen is
# ffplay showing ffmpeg's testsrc2 full screen (textured, moving detail, noise;
# each picture depends only on its time, not on how fast the painter runs);
# the still screen is the first picture of the same pattern, left standing.
# Each case alternates ours and ffmpeg (A B A B …, PAIRS pairs), both pinned
# to the same processors (CPUS), the painter on others (PAINT_CPUS); it prints
# every run, then one table with the median ratio of the pairs and its
# min–max, the median peak memory, the frames each lost, and our heap
# allocations per frame in the steady state.
#   bench/recording_cost_vs_ffmpeg.sh [build folder, default build-bench] [seconds, default 20]
# Environment: PAIRS (3), CPUS (0-3), PAINT_CPUS (4-7), CASES (all; e.g. "720a 1080s":
# 720/1080 then a = animated, s = still), FF_FILTER_THREADS (ffmpeg's filter
# threads, default the number of processors in CPUS; 1 = ffmpeg's default).
# Build first: scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-20}
pairs=${PAIRS:-3}
cpus=${CPUS:-0-3}
paint_cpus=${PAINT_CPUS:-4-7}
cases=${CASES:-720a 720s 1080a 1080s}
bench=$build/bench/recording_cost_bench
[ -x "$bench" ] || { echo "absent : $bench (construire avec -DTARVO_BENCH=ON)" >&2; exit 2; }
for tool in ffplay ffmpeg taskset Xvfb; do
  command -v "$tool" >/dev/null || { echo "absent : $tool" >&2; exit 2; }
done

. "$(dirname "$0")/bench_peers.sh"
bench_pulse
export TARVO_STUDIO_SOFTWARE_ENCODER=1
export HOME="$work/home" && mkdir -p "$HOME"
unset DISPLAY
pc_monitor="$(pactl get-default-sink).monitor"
ff_threads=${FF_FILTER_THREADS:-$(taskset -c "$cpus" nproc)}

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

screen_pid=
start_screen() {  # start_screen WxH: a fresh virtual screen of that size
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 "$1x24" -nolisten tcp -noreset +extension Composite +extension DAMAGE \
    +extension RANDR >"$work/xvfb.log" 2>&1 &
  screen_pid=$!
  pids+=("$screen_pid")
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/display")"
}
stop_screen() {
  kill "$screen_pid" 2>/dev/null || true
  wait "$screen_pid" 2>/dev/null || true
  unset DISPLAY
}

painter_pid=
paint() {  # paint WxH FPS animated|still, for longer than one run
  local source="testsrc2=size=$1:rate=$2"
  [ "$3" = still ] && source="$source:duration=0.05"
  taskset -c "$paint_cpus" ffplay -hide_banner -loglevel error -nostats -an -fs -noborder -left 0 -top 0 \
    -f lavfi "$source" >/dev/null 2>&1 &
  painter_pid=$!
  pids+=("$painter_pid")
  sleep 1.5  # the window is up and showing the pattern
}
unpaint() {
  kill "$painter_pid" 2>/dev/null || true
  wait "$painter_pid" 2>/dev/null || true
}

results=$work/results.txt
: >"$results"
for c in $cases; do
  case $c in
    720*) size=1280x720 fps=30 rate=6000000 ;;
    1080*) size=1920x1080 fps=60 rate=12000000 ;;
    *) echo "cas inconnu : $c" >&2; exit 2 ;;
  esac
  case $c in *s) screen=still ;; *) screen=animated ;; esac
  start_screen "$size"
  for pair in $(seq "$pairs"); do
    # Ours.
    paint "$size" "$fps" "$screen"
    read -r ours_cpu ours_rss < <(measure taskset -c "$cpus" env TARVO_BENCH_SECONDS="$seconds" TARVO_BENCH_FPS="$fps" \
      TARVO_BENCH_BITRATE="$rate" "$bench" --benchmark_out="$work/ours.json" --benchmark_out_format=json)
    unpaint
    read -r skipped allocs encoder < <(python3 - "$work/ours.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("nous : " + b.get("error_message", "?"))
print(int(b.get("frames_skipped", 0)), round(b.get("allocations_per_frame", 0), 2), b.get("label", "").replace(" ", "_"))
PY
)
    # ffmpeg: the same x264 settings as the session's software encoder (veryfast,
    # zero latency, NV12, High profile, CBR with filler, a keyframe every second,
    # no B-frames), the same two sound sources kept as PCM like our rings.
    paint "$size" "$fps" "$screen"
    # (The sound inputs open first: opened after x11grab, they hold its
    # pictures back and ffmpeg encodes only a few frames a second.)
    # (Its grab and its BGRA→NV12 conversion run one after the other on one
    # thread: about 15 ms a 1080p picture, too slow for 60 frames a second on
    # a busy machine, so its filter gets as many threads as it has processors.)
    taskset -c "$cpus" python3 - "$work/ff.err" ffmpeg -hide_banner -nostdin -f pulse -i "$pc_monitor" -f pulse -i default \
      -f x11grab -framerate "$fps" -video_size "$size" -i "$DISPLAY" -map 2:v -map 0:a -map 1:a -t "$seconds" \
      -filter_threads "$ff_threads" \
      -pix_fmt nv12 -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -b:v "$rate" -maxrate "$rate" \
      -bufsize "$rate" -g "$fps" -keyint_min "$fps" -bf 0 -x264-params force-cfr=1:nal-hrd=cbr:scenecut=0 \
      -c:a pcm_s16le -f null - >"$work/ff.out" <<'PY'
import resource, subprocess, sys
done = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
open(sys.argv[1], "wb").write(done.stderr)
if done.returncode != 0:
    sys.exit(f"échec de ffmpeg ({done.returncode}) : " + done.stderr.decode(errors="replace")[-2000:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime, r.ru_maxrss)
PY
    read -r ff_cpu ff_rss <"$work/ff.out"
    unpaint
    ff_frames=$(tr '\r' '\n' <"$work/ff.err" | grep -o 'frame= *[0-9]*' | tail -n1 | grep -o '[0-9]*$' || echo 0)
    ff_lost=$((seconds * fps > ff_frames ? seconds * fps - ff_frames : 0))
    echo "$c $pair $ours_cpu $ours_rss $skipped $allocs $ff_cpu $ff_rss $ff_lost $encoder" | tee -a "$results"
  done
  stop_screen
done

python3 - "$results" "$seconds" <<'PY'
import statistics, sys
seconds = float(sys.argv[2])
rows = {}
for line in open(sys.argv[1]):
    c, pair, oc, orss, sk, al, fc, frss, fl, enc = line.split()
    rows.setdefault(c, []).append((float(oc), float(orss), int(sk), float(al), float(fc), float(frss), int(fl)))
names = {"720a": "1280x720 30 ips, animé", "720s": "1280x720 30 ips, fixe",
         "1080a": "1920x1080 60 ips, animé", "1080s": "1920x1080 60 ips, fixe"}
fps = {"720a": 30, "720s": 30, "1080a": 60, "1080s": 60}
# Per second, and per frame encoded: on a loaded machine each side loses
# frames, and a frame not encoded costs nothing.
print()
print(f"{'cas':26} {'nous s CPU/s':>12} {'ffmpeg':>8} {'rapport/s (min–max)':>21} {'rapport/image':>14} "
      f"{'Mio nous/ffmpeg':>16} {'perdues nous/ff':>16} {'allocs/image':>12}")
for c, r in rows.items():
    frames = seconds * fps.get(c, 30)
    ratios = [o / f for o, _, _, _, f, _, _ in r]
    per_frame = [(o / max(frames - sk, 1)) / (f / max(frames - fl, 1)) for o, _, sk, _, f, _, fl in r]
    ours = statistics.median(o for o, *_ in r) / seconds
    ff = statistics.median(x[4] for x in r) / seconds
    med, med_f = statistics.median(ratios), statistics.median(per_frame)
    mem = f"{statistics.median(x[1] for x in r) / 1024:.0f}/{statistics.median(x[5] for x in r) / 1024:.0f}"
    lost = f"{max(x[2] for x in r)}/{max(x[6] for x in r)}"
    allocs = statistics.median(x[3] for x in r)
    print(f"{names.get(c, c):26} {ours:12.3f} {ff:8.3f} {med:8.2f} ({min(ratios):.2f}–{max(ratios):.2f}) "
          f"{med_f:5.2f} ({min(per_frame):.2f}–{max(per_frame):.2f}) {mem:>16} {lost:>16} {allocs:12.2f}")
    print(f"tableau: enregistrement {names.get(c, c)} | CPU/s | {med:.2f} | {min(ratios):.2f}–{max(ratios):.2f} | "
          f"{len(r)} paires, par image encodée {med_f:.2f} ({min(per_frame):.2f}–{max(per_frame):.2f}), "
          f"mémoire {mem} Mio, perdues {lost}, {allocs:.2f} allocations/image")
PY
