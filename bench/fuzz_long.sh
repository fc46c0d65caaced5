#!/usr/bin/env bash
# bench/fuzz_long.sh [minutes] [target...]: builds the fuzz targets (clang,
# in build-fuzz/) and runs each for <minutes> (10 by default; FUZZ_MINUTES
# too), FUZZ_PARALLEL of them at once (half the processors by default), niced.
# New corpus entries are kept in FUZZ_CORPUS (build-fuzz/corpus/<target>/ by
# default), outside the tree, and each run starts from them and the seeds;
# a crashing input is left in build-fuzz/runs/<target>/ and named at the end.
# Copy an entry worth keeping into tests/fuzz/corpus/<target>/ by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-${FUZZ_MINUTES:-10}}
[ $# -gt 0 ] && shift
"$top/scripts/setup"
build="$top/build-fuzz"
cmake -S "$top" -B "$build" -G Ninja -DTARVO_FUZZ_BUILD=ON -DTARVO_TESTS=OFF \
      -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" --parallel "${TARVO_JOBS:-$(nproc)}" --target tarvo_fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for p in "$build"/*_fuzz; do targets+=("$(basename "$p" _fuzz)"); done
fi
corpus_root=${FUZZ_CORPUS:-$build/corpus}
parallel=${FUZZ_PARALLEL:-$(( ($(nproc) + 1) / 2 ))}
seconds=$(( minutes * 60 ))
echo "fuzz_long: ${#targets[@]} cibles, $minutes min chacune, $parallel à la fois"

run_one() {
  local t=$1 work="$build/runs/$1"
  mkdir -p "$work" "$corpus_root/$t"
  # The work folder's corpus is the kept one, so the run adds to it.
  rm -rf "$work/corpus"
  ln -s "$corpus_root/$t" "$work/corpus"
  if nice -n 10 "$top/tests/fuzz/run-fuzzer" "$build/${t}_fuzz" "$t" "$seconds" "$work" >"$work/log" 2>&1; then
    echo "$t : ok ($(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$work/log" | grep -Eo '[0-9]+$') exécutions)"
  else
    echo "$t : ÉCHEC, voir $work/log"
    return 1
  fi
}

failed=0
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
