#!/usr/bin/env bash
# What the studio tab costs a 1080p60 recording or live: the program records
# a game (ffplay showing ffmpeg's testsrc2 at 1920x1080, 60 fps) with the
# software encoder while its window shows the studio tab (its preview and
# chat polled) or the clips tab, in alternating rounds (studio, clips,
# studio, clips …). For each round: the CPU of the web view's process and of
# its network process (percent of one core) and of the program, and the
# frames of the measured span with their rate and their gaps over 100 ms
# (the span's frames only: the bench fails when a round counts more than
# seconds × 60 + 1 of them);
# at the end, what the open studio tab costs over the clips tab, pair by pair
# and their median: the web view's processes, the program's own extra work,
# and both together.
# Recording: a clip of that span is saved with the hot key at its end and
# ffprobe reads it. LIVE=1: the program goes live from its page (the stream
# button) at 1080p60 to nginx, through the staging site (tests/peers/staging,
# from the test build), and ffprobe reads what nginx recorded of the span.
#   bench/studio_tab_cpu.sh [program, default build/tarvostudio] [seconds, default 20] [pairs, default 2]
# Environment: CPUS (processors of the program and its web processes,
# default 0-3), PAINT_CPUS (the game's and the peers', default 4-5), LIVE.
# A live keeps the site's token in the Secret Service: run it in a session
# that has one, e.g. dbus-run-session -- tests/peers/with-peers bench/….
# Build first: scripts/build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/tarvostudio}")
seconds=${2:-20}
pairs=${3:-2}
cpus=${CPUS:-0-3}
paint_cpus=${PAINT_CPUS:-4-5}
live=${LIVE:-}
[ -x "$program" ] || { echo "absent : $program (construire d'abord)" >&2; exit 2; }
for tool in ffplay ffprobe xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "absent : $tool" >&2; exit 2; }
done

. "$(dirname "$0")/bench_peers.sh"
bench_xvfb 1920x1080
bench_pulse
bench_program_home
# A first start (the window opens at once), 1080p60, clips as long as a
# measured span, nothing uploaded; for a live, a linked streamer without delay.
linked=""
if [ -n "$live" ]; then
  free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  : >"$work/staging.out"
  taskset -c "$paint_cpus" "$top/tests/peers/staging" --dir "$work/staging" --site-port "$(free_port)" \
    --rtmp-port "$(free_port)" --irc-port "$(free_port)" >"$work/staging.out" 2>&1 &
  pids+=($!)
  wait_for 60 grep -q "^prêt" "$work/staging.out" || { echo "staging ne démarre pas" >&2; cat "$work/staging.out" >&2; exit 1; }
  eval "$(grep '^export ' "$work/staging.out")"
  linked='"token": "jeton-du-banc", "name": "Banc", "stream_quality": "1080p60", "stream_delay": 0,'
fi
rate=60
echo "{\"initialized\": false, \"game_process\": \"ffplay\", \"fps\": $rate, \"max_height\": 1080, \"clip_seconds\": $seconds,
  $linked \"auto_upload\": false, \"hotkey\": \"F9\"}" >"$data/config.json"

bench_game "$paint_cpus" "$rate"
"${program_env[@]}" taskset -c "$cpus" "$program" >"$work/program.out" 2>&1 &
prog=$!
pids+=("$prog")
wait_for 90 grep -q "Enregistre " "$log" 2>/dev/null || { echo "l'enregistrement ne démarre pas" >&2; tail -n 20 "$log" "$work/program.out" >&2; exit 1; }
web="" net="" window=""
wait_for 30 sh -c "pgrep -P $prog -f WebKitWebProcess >/dev/null" || { echo "processus web introuvable" >&2; exit 1; }
web=$(pgrep -P "$prog" -f WebKitWebProcess | head -n1)
net=$(pgrep -P "$prog" -f WebKitNetworkProcess | head -n1 || true)
wait_for 30 find_window || { echo "fenêtre introuvable" >&2; exit 1; }
sleep 5  # the page loaded, its first state drawn

# Where the tabs are in the window (its first size, 1180x760).
tab_x() { case $1 in clips) echo 205 ;; studio) echo 374 ;; esac; }

# The video times (s) of the live as nginx recorded it so far.
live_times() {
  local f
  f=$(ls -t "$work/staging/rec/"*.flv 2>/dev/null | head -n1)
  [ -n "$f" ] || return 0
  ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$f" 2>/dev/null | LC_ALL=C sort -g
}
# The frames of the span ($1, $2] (times in s), their rate and their gaps
# over 100 ms.
frames_within() {
  LC_ALL=C awk -v from="$1" -v to="$2" '$1 > from && $1 <= to { if (n && $1 - last > 0.1) gaps++; if (!n) first = $1; last = $1; n++ }
    END { span = last - first; printf "%d %.1f %d\n", n, (span > 0 ? (n - 1) / span : 0), gaps + 0 }'
}
# The user + system ticks of each thread of process $1, one "tid/name ticks"
# a line.
thread_ticks() {
  local f
  for f in /proc/"$1"/task/*/stat; do
    awk -v f="$f" '{ split(f, p, "/"); name = $0; sub(/^[^(]*\(/, "", name); sub(/\) [^)]*$/, "", name); gsub(/[ =]/, "_", name)
      sub(/^.*\) /, ""); print p[5] "/" name, $12 + $13 }' "$f" 2>/dev/null || true  # a thread that ended meanwhile
  done
}
if [ -n "$live" ]; then
  # The stream button ends next to "Ma fiche" at the header's right.
  wait_for 30 grep -q "stream/state\|Stream :" "$log" 2>/dev/null || true
  xdotool windowraise "$window" mousemove --window "$window" 872 30 click 1
  wait_for 90 grep -q "Live : en direct" "$log" || { echo "le live ne démarre pas" >&2; tail -n 20 "$log" >&2; exit 1; }
  wait_for 60 sh -c '[ -n "$(ls "$0"/*.flv 2>/dev/null)" ]' "$work/staging/rec" || { echo "nginx n'enregistre rien" >&2; exit 1; }
  sleep 5
fi

# The frames of the last $seconds s of the clip the log names last (the
# round's span; the clip may start earlier, on a keyframe), their rate and
# their gaps over 100 ms.
clip_frames() {
  local clip times end
  clip=$(grep "Clip écrit en" "$log" | tail -n1 | sed 's/^.* ms : //')
  [ -f "$clip" ] || { echo "- - -"; return; }
  times=$(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$clip" | LC_ALL=C sort -g)
  end=$(tail -n1 <<<"$times")
  [ -n "$end" ] || { echo "- - -"; return; }
  frames_within "$(plus "$end" "-$seconds")" "$end" <<<"$times"
}
plus() { LC_ALL=C awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", a + b }'; }
# True once nginx recorded the live up to time $1 (s).
live_reached() { [ "$(live_times | tail -n1 | LC_ALL=C awk -v t="$1" '{ print ($1 >= t) }')" = 1 ]; }
most=$((seconds * rate + 1))  # frames a round's span can hold
over=""

echo "1080p60 ${live:+en direct et }enregistré, onglet montré, $seconds s par mesure, CPU en % d'un cœur ($program, CPU $cpus)"
printf '%-3s %-7s %10s %10s %10s %10s %8s %6s\n' "tour" "onglet" "web" "réseau" "web+rés." "programme" "images" "ips"
round=0
rows="$work/rounds.txt"
: >"$rows"
for pair in $(seq "$pairs"); do
  for tab in studio clips; do
    round=$((round + 1))
    find_window || { echo "fenêtre introuvable" >&2; exit 1; }
    xdotool windowraise "$window" mousemove --window "$window" "$(tab_x "$tab")" 30 click 1
    sleep 5  # the tab settled (the preview loop running or stopped)
    [ -n "$live" ] && from=$(live_times | tail -n1)
    w0=$(cpu_ticks "$web"); n0=$([ -n "$net" ] && cpu_ticks "$net" || echo 0); p0=$(cpu_ticks "$prog")
    thread_ticks "$prog" >"$work/threads0"
    sleep "$seconds"
    w1=$(cpu_ticks "$web"); n1=$([ -n "$net" ] && cpu_ticks "$net" || echo 0); p1=$(cpu_ticks "$prog")
    thread_ticks "$prog" >"$work/threads1"
    if [ -n "$live" ]; then
      # Only the round's span: nginx may have recorded past it meanwhile,
      # or not yet up to its end.
      to=$(plus "${from:-0}" "$seconds")
      wait_for 30 live_reached "$to" || echo "(le live n'a pas atteint la fin du tour)" >&2
      read -r frames fps gaps < <(live_times | frames_within "${from:-0}" "$to")
    else
      before=$(grep -c "Clip écrit en\|Clip raté" "$log" || true)
      xdotool key F9
      wait_for 60 sh -c "[ \$(grep -c 'Clip écrit en\|Clip raté' '$log') -gt $before ]" || echo "(pas de clip)" >&2
      read -r frames fps gaps < <(clip_frames)
    fi
    python3 - "$round" "$tab" "$w0" "$w1" "$n0" "$n1" "$p0" "$p1" "$ticks" "$seconds" "$frames" "$fps" "$gaps" "$rows" \
      "$work/threads0" "$work/threads1" "$(cut -d' ' -f1 /proc/loadavg)" <<'EOF'
import sys
r, tab, w0, w1, n0, n1, p0, p1, ticks, s, frames, fps, gaps, rows, t0, t1, load = sys.argv[1:]
pc = lambda a, b: (float(b) - float(a)) / float(ticks) / float(s) * 100
w, n, p = pc(w0, w1), pc(n0, n1), pc(p0, p1)
print(f"{r:<3} {tab:<7} {w:9.1f}% {n:9.1f}% {w + n:9.1f}% {p:9.1f}% {frames:>8} {fps:>6}  (écarts > 100 ms : {gaps}, charge {load})")
# The program's busiest threads in this round (thread id: percent of a core).
read = lambda path: dict(line.split() for line in open(path))
before, after = read(t0), read(t1)
threads = {tid: pc(before.get(tid, 0), ticks_) for tid, ticks_ in after.items()}
top = sorted(threads.items(), key=lambda kv: -kv[1])[:6]
print("      fils du programme : " + ", ".join(f"{tid} {v:.1f} %" for tid, v in top))
with open(rows, "a") as f:
    f.write(f"{tab} {w + n} {p} " + " ".join(f"{tid}={v:.3f}" for tid, v in threads.items()) + "\n")
EOF
    if [ "$frames" != "-" ] && [ "$frames" -gt "$most" ]; then
      echo "tour $round : $frames images comptées pour $seconds s à $rate i/s (au plus $most)" >&2
      over=1
    fi
  done
done
# Each studio round against the clips round that follows it.
python3 - "$rows" <<'EOF'
import statistics, sys
rounds = [line.split() for line in open(sys.argv[1])]
pairs = [(float(a[1]) - float(b[1]), float(a[2]) - float(b[2]))
         for a, b in zip(rounds[0::2], rounds[1::2]) if a[0] == "studio" and b[0] == "clips"]
for k, (web, prog) in enumerate(pairs, 1):
    print(f"paire {k} : l'onglet studio coûte en plus web+rés. {web:+.1f} %, programme {prog:+.1f} %, en tout {web + prog:+.1f} %")
# Where the program's extra work goes: each thread's studio round against
# the clips round that follows it, the median over the pairs.
threads = lambda row: {k: float(v) for k, v in (item.split("=") for item in row[3:])}
extra = {}
for a, b in zip(rounds[0::2], rounds[1::2]):
    if a[0] == "studio" and b[0] == "clips":
        ta, tb = threads(a), threads(b)
        for tid in ta.keys() | tb.keys():
            extra.setdefault(tid, []).append(ta.get(tid, 0) - tb.get(tid, 0))
moved = sorted(((statistics.median(v), tid) for tid, v in extra.items()), reverse=True)
moved = [(v, tid) for v, tid in moved if abs(v) >= 0.3]
if moved:
    print("le programme en plus, par fil (médiane) : " + ", ".join(f"{tid} {v:+.1f} %" for v, tid in moved))
if pairs:
    med = statistics.median
    print(f"médiane sur {len(pairs)} paires : web+rés. {med([w for w, _ in pairs]):+.1f} %, "
          f"programme {med([p for _, p in pairs]):+.1f} %, en tout {med([w + p for w, p in pairs]):+.1f} % d'un cœur")
EOF
grep "Images sautées\|Beaucoup d'images\|Live : " "$log" || true
[ -z "$over" ] || { echo "échec : un tour compte plus d'images que son temps n'en tient" >&2; exit 1; }
