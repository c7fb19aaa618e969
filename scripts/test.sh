#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
# With CI=true the build uses AddressSanitizer and UBSan (compiled with clang). The last lines give the time of
# each step and the count of passed and failed tests.
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$SECONDS
bash scripts/setup.sh
t1=$SECONDS

build=${BUILD_DIR:-build}
config=(-DVELBROOK_SANITIZE=OFF)
if [ "${CI:-}" = "true" ]; then
  build=${BUILD_DIR:-build-ci}
  # clang compiles the instrumented tree in about half the time GCC takes, and batches of
  # sources (unity build) halve it again; the normal build keeps every file on its own.
  config=(-DVELBROOK_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DVELBROOK_UNITY=ON)
fi
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${config[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
t2=$SECONDS

# Allocation stacks of 8 frames instead of 30 and a 64 MiB quarantine of freed memory
# instead of 256: about a fifth less CPU in the tests, reports still name the allocation.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:malloc_context_size=8:quarantine_size_mb=64}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log="$build/ctest.log"
rc=0
# Many cases mostly wait (timers, child processes, a peer's reply): a small machine runs
# four at a time so that the waiting ones do not leave its cores idle.
test_jobs=$((jobs < 4 ? 4 : jobs))
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300 2>&1 | tee "$log" || rc=$?
t3=$SECONDS

summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
echo
echo "time: setup $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s on $jobs cores"
if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
  failed=${BASH_REMATCH[1]}
  echo "tests: $((BASH_REMATCH[2] - failed)) passed, $failed failed"
fi
exit $rc
