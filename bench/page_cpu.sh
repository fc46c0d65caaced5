#!/usr/bin/env bash
# CPU of the web view's process while the program records with its window
# open: the program starts on a fresh home with its window shown, records a
# stand-in game (an xmessage window carrying its process id) with the software encoder, and the web
# process's user + system time is read from /proc over the measured span.
# Also measured: the same window minimised (the page is told it is hidden).
#   bench/page_cpu.sh [program, default build/tarvostudio] [seconds, default 30] [rounds, default 1]
# Build first: scripts/build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_TESTS=OFF
# TARVO_BENCH_NO_COMPOSITING=1 runs the web view without its compositing mode
# (as the window tests do).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/tarvostudio}")
seconds=${2:-30}
rounds=${3:-1}
[ -x "$program" ] || { echo "absent : $program (construire d'abord)" >&2; exit 2; }

. "$(dirname "$0")/bench_peers.sh"
bench_xvfb 1920x1080
bench_pulse
for tool in xmessage xprop xdotool; do
  command -v "$tool" >/dev/null || { echo "absent : $tool" >&2; exit 2; }
done

export TARVO_STUDIO_SOFTWARE_ENCODER=1
export ASAN_OPTIONS=detect_leaks=0
[ "$(id -u)" = 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
[ -n "${TARVO_BENCH_NO_COMPOSITING:-}" ] && export WEBKIT_DISABLE_COMPOSITING_MODE=1
unset TARVO_STUDIO_DATA_DIR APPDATA USERPROFILE DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN

# Percent of one core that process $1 used over $2 seconds.
cpu_percent() {
  local a b
  a=$(cpu_ticks "$1")
  sleep "$2"
  b=$(cpu_ticks "$1")
  python3 -c "print(f'{($b - $a) / $ticks / $2 * 100:.1f}')"
}

one_round() {
  local round=$1 home="$work/home$1"
  mkdir -p "$home/.local/share/TarvoStudio" "$work/runtime$1"
  chmod 700 "$work/runtime$1"
  # A first start (the window opens at once) that watches for the stand-in game.
  echo '{"initialized": false, "game_process": "xmessage"}' >"$home/.local/share/TarvoStudio/config.json"
  local log="$home/.local/share/TarvoStudio/tarvostudio.log"

  xmessage -geometry 1280x720+0+0 -title "Partie $1" "Partie en cours" >/dev/null 2>&1 &
  local game=$!
  pids+=("$game")
  # xmessage does not name its process on its window: a game does.
  local game_window=""
  find_game() { game_window=$(xdotool search --onlyvisible --name "^Partie $round\$" 2>/dev/null | head -n1); [ -n "$game_window" ]; }
  wait_for 30 find_game || { echo "fenêtre du jeu introuvable" >&2; exit 1; }
  xprop -id "$game_window" -f _NET_WM_PID 32c -set _NET_WM_PID "$game"
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    XDG_RUNTIME_DIR="$work/runtime$1" "$program" >"$work/program$1.out" 2>&1 &
  local prog=$!
  pids+=("$prog")

  if ! wait_for 90 grep -q "Enregistre " "$log" 2>/dev/null; then
    echo "l'enregistrement ne démarre pas :" >&2
    tail -n 20 "$log" "$work/program$1.out" >&2 || true
    exit 1
  fi
  local web=""
  find_web() { web=$(pgrep -P "$prog" -f WebKitWebProcess | head -n1); [ -n "$web" ]; }
  wait_for 30 find_web || { echo "processus web introuvable" >&2; exit 1; }
  local window=""
  find_window() { window=$(xdotool search --onlyvisible --name '^Tarvo Studio$' 2>/dev/null | head -n1); [ -n "$window" ]; }
  wait_for 30 find_window || { echo "fenêtre introuvable" >&2; exit 1; }
  sleep 5  # the page loaded, its first state drawn

  local shown program_cpu hidden
  program_cpu=$(cpu_ticks "$prog")
  shown=$(cpu_percent "$web" "$seconds")
  program_cpu=$(python3 -c "print(f'{($(cpu_ticks "$prog") - $program_cpu) / $ticks / $seconds * 100:.1f}')")
  grep -q "Enregistre " "$log" || { echo "plus d'enregistrement" >&2; exit 1; }

  # Minimised as a window manager does it (there may be none): unmapped.
  xdotool windowunmap "$window"
  sleep 2
  hidden=$(cpu_percent "$web" "$seconds")

  printf '%-6s %22s %22s %22s\n' "$round" "$shown %" "$hidden %" "$program_cpu %"
  kill "$prog" "$game" 2>/dev/null || true
  wait "$prog" "$game" 2>/dev/null || true
}

echo "processus web de la fenêtre, $seconds s par mesure, en % d'un cœur ($program)"
printf '%-6s %22s %22s %22s\n' "tour" "fenêtre ouverte" "fenêtre réduite" "programme (ouverte)"
for r in $(seq "$rounds"); do one_round "$r"; done
