#!/usr/bin/env bash
# Live publishing cost: 1920x1080 60-fps 6 Mbit/s H.264 with AAC sent for
# SECONDS to nginx with its RTMP module on loopback, by our publishing path
# (live_publish_bench: the recorded access units handed over in real time,
# sound encoded to AAC on the way) and by `ffmpeg -re -i same.flv -c copy -f
# flv`, in alternating runs (A B A B …). Prints each run's CPU seconds, the
# frames nginx recorded, our dropped and late frames and time to air, and the
# median CPU ratio ours/ffmpeg.
#   bench/live_publish_vs_ffmpeg.sh [build folder, default build-bench] [seconds, default 60] [pairs, default 3]
# TARVO_BENCH_CPUS (e.g. "6,7") runs both sides with taskset on those processors.
# Build first: scripts/build build-bench -DTARVO_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
seconds=${2:-60}
pairs=${3:-3}
bench=$build/bench/live_publish_bench
[ -x "$bench" ] || { echo "absent : $bench (construire avec -DTARVO_BENCH=ON)" >&2; exit 2; }

. "$(dirname "$0")/bench_peers.sh"
export HOME="$work/home" TARVO_STUDIO_DATA_DIR="$work/data" && mkdir -p "$HOME" "$TARVO_STUDIO_DATA_DIR"

# The input, encoded once: FLV with H.264 (access unit delimiters on) and AAC
# for ffmpeg's copy, and the same video as raw Annex-B for ours.
ffmpeg -v error -nostdin -t "$seconds" -f lavfi -i "testsrc2=size=1920x1080:rate=60" \
  -t "$seconds" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -map 0:v -map 1:a -c:v libx264 -preset ultrafast -b:v 6M -maxrate 6M -bufsize 6M -g 60 -bf 0 \
  -x264-params aud=1:nal-hrd=cbr -c:a aac -b:a 160k -ac 2 -f flv "$work/in.flv"
ffmpeg -v error -nostdin -i "$work/in.flv" -map 0:v -c:v copy -bsf:v h264_mp4toannexb -f h264 "$work/in.h264"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/rec"
cat >"$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;
  application live { live on; record all; record_path $work/nginx/rec; record_unique on; } } }
CONF
/usr/sbin/nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

measure() {  # prints user + system CPU seconds of the command
  python3 - "$@" <<'PY'
import resource, subprocess, sys
done = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
if done.returncode != 0:
    sys.exit(f"échec de {sys.argv[1]} ({done.returncode}) : " + done.stderr.decode(errors="replace")[-2000:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(r.ru_utime + r.ru_stime)
PY
}
recorded_frames() {  # video frames in the newest recording of a stream name
  local f
  f=$(ls -t "$work/nginx/rec/$1"-*.flv | head -n1)
  ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$f"
}

pin=()
[ -n "${TARVO_BENCH_CPUS:-}" ] && pin=(taskset -c "$TARVO_BENCH_CPUS")

ours=() ffs=()
for i in $(seq "$pairs"); do
  cpu=$(measure "${pin[@]}" env TARVO_BENCH_INPUT="$work/in.h264" TARVO_BENCH_URL="rtmp://127.0.0.1:$port/live" \
    "$bench" --benchmark_out="$work/ours$i.json" --benchmark_out_format=json)
  sleep 1
  read -r frames dropped late on_air publish_cpu < <(python3 - "$work/ours$i.json" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if b.get("error_occurred"):
    sys.exit("nous : " + b.get("error_message", "?"))
print(int(b["frames"]), int(b["dropped"]), int(b["late"]), f'{b["on_air_ms"]:.0f}', f'{b["publish_cpu_s"]:.2f}')
PY
)
  echo "nous   $i : ${cpu} s CPU (dont ${publish_cpu} s pendant le direct), $frames images, enregistrées $(recorded_frames bench), perdues $dropped, en retard $late, à l'antenne après ${on_air} ms"
  ours+=("$cpu")
  cpu=$(measure "${pin[@]}" ffmpeg -v error -nostdin -re -i "$work/in.flv" -c copy -f flv "rtmp://127.0.0.1:$port/live/ffmpeg")
  sleep 1
  echo "ffmpeg $i : ${cpu} s CPU, enregistrées $(recorded_frames ffmpeg)"
  ffs+=("$cpu")
done
python3 - "${ours[*]}" "${ffs[*]}" <<'PY'
import statistics, sys
ours = [float(x) for x in sys.argv[1].split()]
ffs = [float(x) for x in sys.argv[2].split()]
ratios = [o / f for o, f in zip(ours, ffs)]
print(f"CPU médian : nous {statistics.median(ours):.2f} s, ffmpeg {statistics.median(ffs):.2f} s, "
      f"rapport médian nous/ffmpeg {statistics.median(ratios):.2f} (de {min(ratios):.2f} à {max(ratios):.2f})")
print(f"tableau: diffusion RTMP 1080p60 | CPU | {statistics.median(ratios):.2f} | {min(ratios):.2f}–{max(ratios):.2f} | "
      f"{len(ratios)} paires")
PY
