# Sourced by the whole-process benchmarks: a work folder removed at exit, and
# an X server and a sound server started only when the session has none.
# Sets: work (folder), pids (processes to stop at exit); gives cpu_ticks,
# wait_for and, for the benches of the whole program, bench_program_home,
# bench_game and find_window.

work=$(mktemp -d /tmp/tarvo-bench.XXXXXX)
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # What they write as they end (the program's log) goes before the folder does.
  for _ in $(seq 50); do
    local alive=""
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.1
  done
  [ -n "${pulse_started:-}" ] && pactl exit >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# bench_xvfb WIDTHxHEIGHT: a virtual screen of that size when DISPLAY is unset.
bench_xvfb() {
  [ -n "${DISPLAY:-}" ] && return 0
  exec 5>"$work/display"
  Xvfb -displayfd 5 -screen 0 "$1x24" -nolisten tcp -noreset +extension Composite +extension DAMAGE +extension RANDR \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$work/display")"
}

# bench_pulse: a sound server with the null sinks tarvo_pc (default sink) and
# tarvo_mic (its monitor is the default source) when none answers.
bench_pulse() {
  pactl info >/dev/null 2>&1 && return 0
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
}

ticks=$(getconf CLK_TCK)
# user + system ticks of a process (fields 14 and 15 of its stat line), 0
# once it has ended.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

wait_for() {  # wait_for SECONDS COMMAND...: true once the command succeeds
  local until=$((SECONDS + $1))
  shift
  while [ $SECONDS -lt $until ]; do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# bench_program_home: what the program needs in a bench (the software
# encoder; the web view without its sandbox when run as root) and a fresh
# home with its data folder. Sets: home, data, log, and program_env, the
# command that runs another with that home (it execs it: started in the
# background, $! is the program's own pid).
bench_program_home() {
  export TARVO_STUDIO_SOFTWARE_ENCODER=1
  export ASAN_OPTIONS=detect_leaks=0
  [ "$(id -u)" = 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  unset TARVO_STUDIO_DATA_DIR APPDATA USERPROFILE DESKTOP_STARTUP_ID XDG_ACTIVATION_TOKEN WEBKIT_DISABLE_COMPOSITING_MODE
  home="$work/home"
  mkdir -p "$home/.local/share/TarvoStudio" "$work/runtime"
  chmod 700 "$work/runtime"
  data="$home/.local/share/TarvoStudio"
  log="$data/tarvostudio.log"
  program_env=(env HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
    XDG_RUNTIME_DIR="$work/runtime")
}

# bench_game CPUS FPS: the game, ffplay showing ffmpeg's testsrc2 full screen
# at 1920x1080 and FPS on processors CPUS; it names its process on its
# window (SDL does).
bench_game() {
  SDL_VIDEO_WINDOW_POS=0,0 taskset -c "$1" ffplay -v error -noborder -left 0 -top 0 -x 1920 -y 1080 \
    -window_title "Partie" -f lavfi "testsrc2=size=1920x1080:rate=$2" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 30 sh -c 'xdotool search --onlyvisible --name "^Partie$" >/dev/null 2>&1' || { echo "jeu introuvable" >&2; exit 1; }
}

# find_window: the program's window, the largest visible one of that name.
# Sets: window.
find_window() {
  local w best=0 area
  window=""
  for w in $(xdotool search --onlyvisible --name '^Tarvo Studio$' 2>/dev/null); do
    area=$(xdotool getwindowgeometry "$w" 2>/dev/null | awk -F'[ x]' '/Geometry/ { print $4 * $5 }')
    if [ -n "$area" ] && [ "$area" -gt "$best" ]; then best=$area; window=$w; fi
  done
  [ -n "$window" ]
}
