#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints their figures.
# Extra arguments go to every Google Benchmark binary (e.g. --benchmark_filter=Ping).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELBROOK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for b in $(find "$build" -type f -executable -name '*_bench' | sort); do
  echo "== $(basename "$b")"
  "$b" "$@"
done
