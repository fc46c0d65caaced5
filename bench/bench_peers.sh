# Sourced by the whole-process benchmarks: a work folder removed at exit, and
# an X server and a sound server started only when the session has none.
# Sets: work (folder), pids (processes to stop at exit); gives cpu_ticks
# and wait_for.

work=$(mktemp -d /tmp/tarvo-bench.XXXXXX)
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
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
