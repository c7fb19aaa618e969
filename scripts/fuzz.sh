#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz/, its own build folder) and
# runs each for a while, printing the executions and faults of each target.
#
#   scripts/fuzz.sh [-t seconds] [-j parallel] [target ...]
#
# -t: run time per target (default 60). -j: targets run at once (default 2). Without
# targets, all of them. Each target starts from its seed corpus (fuzz/corpus/<target>/
# beside its code) and keeps what it finds in build-fuzz/fuzz/<target>/corpus; a fault's
# input is written to build-fuzz/fuzz/<target>/ as crash-*, leak-*, oom-* or timeout-*
# (a target stops at its first fault; its log is build-fuzz/fuzz/<target>/log).
set -euo pipefail

seconds=60
parallel=2
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-j parallel] [target ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELBROOK_FUZZ=ON \
  -DVELBROOK_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

# Each target with its binary and seed folder, as CMake registered them.
declare -A bins seeds
while read -r name bin dir; do
  bins[$name]=$bin
  seeds[$name]=$dir
done <"$build/fuzz-targets.txt"
if (($# == 0)); then
  mapfile -t targets < <(printf '%s\n' "${!seeds[@]}" | sort)
else
  targets=("$@")
fi
for t in "${targets[@]}"; do
  [[ -n ${seeds[$t]:-} ]] || { echo "fuzz: no target $t (have: ${!seeds[*]})" >&2; exit 2; }
done
if ! cmake --build "$build" -j4 --target "${targets[@]}" >"$build/fuzz-build.log" 2>&1; then
  tail -n 30 "$build/fuzz-build.log" >&2
  exit 1
fi

# Longest input per target: room for a few requests or messages; the frame reader's
# covers payloads past its first buffer steps.
max_len() {
  case $1 in
    frame_fuzz) echo 300000 ;;
    message_fuzz) echo 65536 ;;
    localapi_fuzz | line_fuzz) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

run() {
  local t=$1 dir=$build/fuzz/$1
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/oom-* "$dir"/timeout-*
  "${bins[$t]}" -max_total_time="$seconds" -max_len="$(max_len "$t")" -rss_limit_mb=2048 \
    -malloc_limit_mb=64 -timeout=10 -print_final_stats=1 -artifact_prefix="$dir/" \
    "$dir/corpus" "${seeds[$t]}" >"$dir/log" 2>&1 || true
}

pids=()
for t in "${targets[@]}"; do
  run "$t" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
wait

printf '%-20s %14s %8s\n' target execs faults
status=0
for t in "${targets[@]}"; do
  dir=$build/fuzz/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  faults=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'oom-*' \
    -o -name 'timeout-*' \) | wc -l)
  printf '%-20s %14s %8s\n' "$t" "${execs:-?}" "$faults"
  ((faults == 0)) && [[ -n $execs ]] || status=1
done
exit $status
