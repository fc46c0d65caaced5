#!/usr/bin/env bash
# What the program and its child processes hold in memory (PSS, RSS and the
# anonymous part, MiB)
# while it records a game (ffplay showing ffmpeg's testsrc2 at 1920x1080,
# software encoder): before its window first opens, with the window open on
# the studio tab (its preview running), and about 10 s after the window is
# closed as a window manager closes it (its close button, Alt+F4). The window
# is opened by a later launch, as the user does, then again for each further
# round. Its own check: about 10 s after each close, the program and its
# children hold at most 50 MiB (PSS) more than before the first opening; the
# bench fails otherwise.
#   bench/window_memory.sh [program, default build/tarvostudio] [rounds, default 2]
# Environment: CPUS (processors of the program and its web processes,
# default 0-3), PAINT_CPUS (the game's, default 4-5), FPS (default 60).
# Build first: scripts/build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TESTS=OFF
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/tarvostudio}")
rounds=${2:-2}
cpus=${CPUS:-0-3}
paint_cpus=${PAINT_CPUS:-4-5}
fps=${FPS:-60}
margin_mib=50
[ -x "$program" ] || { echo "absent : $program (construire d'abord)" >&2; exit 2; }
for tool in ffplay xdotool python3; do
  command -v "$tool" >/dev/null || { echo "absent : $tool" >&2; exit 2; }
done

. "$(dirname "$0")/bench_peers.sh"
bench_xvfb 1920x1080
bench_pulse
bench_program_home
# A user who started the program before: it starts in the tray, without its
# window. The shortest clips, so that the replay ring is full before the
# first measure.
clip_seconds=10
echo "{\"initialized\": true, \"game_process\": \"ffplay\", \"fps\": $fps, \"max_height\": 1080,
  \"clip_seconds\": $clip_seconds, \"auto_upload\": false}" >"$data/config.json"

bench_game "$paint_cpus" "$fps"
"${program_env[@]}" taskset -c "$cpus" "$program" >"$work/program.out" 2>&1 &
prog=$!
pids+=("$prog")
wait_for 90 grep -q "Enregistre " "$log" 2>/dev/null || { echo "l'enregistrement ne démarre pas" >&2; tail -n 20 "$log" "$work/program.out" >&2; exit 1; }

# PSS, RSS and anonymous memory (KiB) of the program and all its
# descendants, and how many web processes (WebKit*) are among them:
# "pss rss anon web", then one "name:pss" (MiB) per process. Library pages
# that the window brought in stay counted in the program's PSS and RSS
# after the close (and its PSS takes the whole of those the ended web
# processes shared); the anonymous part is what it allocated.
held() {
  python3 - "$prog" <<'EOF'
import os, sys
root = int(sys.argv[1])
children = {}
for p in os.listdir("/proc"):
    if not p.isdigit():
        continue
    try:
        stat = open(f"/proc/{p}/stat").read()
    except OSError:
        continue
    parent = int(stat[stat.rindex(")") + 2:].split()[1])
    children.setdefault(parent, []).append(int(p))
tree, i = [root], 0
while i < len(tree):
    tree += children.get(tree[i], [])
    i += 1
pss = rss = anon = web = 0
rows = []
for p in tree:
    try:
        name = open(f"/proc/{p}/comm").read().strip()
        fields = {}
        for line in open(f"/proc/{p}/smaps_rollup").read().splitlines()[1:]:
            key, value = line.split(":", 1)
            fields[key] = int(value.split()[0])
    except (OSError, ValueError):
        continue  # ended meanwhile
    pss += fields.get("Pss", 0)
    rss += fields.get("Rss", 0)
    anon += fields.get("Anonymous", 0)
    web += name.startswith("WebKit")
    rows.append(f"{name}:{fields.get('Pss', 0) // 1024}")
print(pss, rss, anon, web, " ".join(rows))
EOF
}

no_window() { ! find_window; }

# What a window manager sends a window when the user closes it: a
# WM_DELETE_WINDOW client message.
request_close() {
  python3 - "$1" <<'EOF'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("pas d'affichage")
e = Event()
e.xclient.type = 33  # ClientMessage
e.xclient.window = int(sys.argv[1])
e.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, e.xclient.window, 0, 0, ctypes.byref(e))
x.XFlush(display)
x.XCloseDisplay(display)
EOF
}

mib() { echo $(( $1 / 1024 )); }
report() {  # report LABEL: one line of figures, then the processes
  local pss rss anon web rest
  read -r pss rss anon web rest < <(held)
  printf '%-34s %8s %8s %8s %4s   %s\n' "$1" "$(mib "$pss")" "$(mib "$rss")" "$(mib "$anon")" "$web" "$rest"
  last_pss=$pss
}

# The replay ring and the sound rings full (clip seconds + 10 s).
sleep $((clip_seconds + 15))
echo "mémoire du programme et de ses processus enfants, MiB ($program, ${fps} i/s, CPU $cpus)"
printf '%-34s %8s %8s %8s %4s   %s\n' "moment" "PSS" "RSS" "anonyme" "web" "processus (PSS MiB)"
report "avant la première ouverture"
before=$last_pss
failed=""
for round in $(seq "$rounds"); do
  # A later launch asks the running program to show its window, and ends.
  "${program_env[@]}" taskset -c "$cpus" "$program" >"$work/launch$round.out" 2>&1 || { echo "le second lancement échoue" >&2; cat "$work/launch$round.out" >&2; exit 1; }
  wait_for 30 find_window || { echo "fenêtre introuvable" >&2; tail -n 20 "$log" >&2; exit 1; }
  sleep 5  # the page loaded, its first state drawn
  xdotool windowraise "$window" mousemove --window "$window" 374 30 click 1  # the studio tab
  sleep 15
  report "tour $round : ouverte sur le studio"
  request_close "$window"
  wait_for 10 no_window || { echo "la fenêtre ne se ferme pas ($window)" >&2; tail -n 5 "$log" >&2; exit 1; }
  sleep 10
  report "tour $round : 10 s après fermeture"
  if [ "$last_pss" -gt $((before + margin_mib * 1024)) ]; then
    echo "tour $round : $(mib "$last_pss") MiB après fermeture, plus de $margin_mib MiB au-dessus des $(mib "$before") MiB d'avant" >&2
    failed=1
  fi
done
[ -z "$failed" ] || { echo "échec : la fermeture ne rend pas ce que la fenêtre tenait" >&2; exit 1; }
echo "ok : après fermeture au plus $margin_mib MiB au-dessus d'avant la première ouverture"
