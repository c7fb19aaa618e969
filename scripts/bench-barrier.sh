#!/usr/bin/env bash
# Barrier figures between real velbrook-syncd daemons on 127.0.0.1, client start
# included in every run:
#   - the client's start with one status request, the part of every run that is not
#     the daemons' work (each barrier figure is printed again less this one),
#   - an idle `velbrook-sync barrier --kind settle --timeout 300ms` and `--kind flush` on
#     an edge,
#   - `--kind flush` right after a one-file write on the edge,
#   - Settle on a hub with one and with two edges (the cost of each added peer).
# Prints p50/p90 only; nothing passes or fails on a number.
#   BUILD_DIR     build folder with velbrook-syncd and velbrook-sync (default build-bench;
#                 built in release mode when the binaries are missing)
#   BENCH_BARRIER_RUNS  runs per figure (default 50)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
runs=${BENCH_BARRIER_RUNS:-50}
syncd="$build/sync/cmd/velbrook-syncd/velbrook-syncd"
client="$build/sync/cmd/velbrook-sync/velbrook-sync"
if [ ! -x "$syncd" ] || [ ! -x "$client" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 2 --target velbrook-syncd velbrook-sync >/dev/null
fi
syncd=$(cd "$(dirname "$syncd")" && pwd)/velbrook-syncd
client=$(cd "$(dirname "$client")" && pwd)/velbrook-sync

work=$(mktemp -d /tmp/velbrook-bench-barrier.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
source scripts/bench-daemons.sh
hub_hot=$(free_port)
hub_bulk=$(free_port)

node() {  # node NAME ROLE
  local home="$work/$1"
  node_config "$home" "$1" "$2"
  HOME="$home" "$syncd" -config "$home/config.toml" 2>>"$home/log" &
  pids+=("$!")
}
sock() { echo "$work/$1/.velbrook/sync/syncd.sock"; }
sees() { sees_peer "$work/$1" "$2"; }  # sees NAME PEER

# timed LABEL WRITE_DIR NODE ARGS...: runs the client `runs` times against NODE and
# prints p50/p90 of the wall time; with WRITE_DIR each run first writes one new file
# there.
timed() {
  python3 - "$client" "$(sock "$3")" "$runs" "$1" "$2" "${@:4}" <<'EOF'
import os, statistics, subprocess, sys, time
client, sock, runs, label, write_dir, args = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6:]
env = dict(os.environ, VELBROOK_SYNC_SOCKET=sock)
times, noisy = [], 0
for i in range(runs):
    if write_dir:
        with open(os.path.join(write_dir, f"bench-{time.time_ns()}-{i}.txt"), "w") as f:
            f.write(f"run {i}\n")
    t0 = time.perf_counter()
    r = subprocess.run([client] + args, env=env, capture_output=True)
    times.append((time.perf_counter() - t0) * 1000)
    if r.stderr:
        noisy += 1
times.sort()
p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
note = f", {noisy} runs reported a lag" if noisy else ""
print(f"{label}: p50 {p(0.5):.1f} ms, p90 {p(0.9):.1f} ms ({runs} runs{note})")
EOF
}

node hub hub
wait_until 30 test -S "$(sock hub)"
node e1 zuri
if ! wait_until 60 sees hub e1; then
  echo "bench-barrier: e1 did not connect" >&2
  exit 1
fi
mkdir -p "$work/e1/code/flush"
p50() { sed -E 's/.*p50 ([0-9.]+) ms.*/\1/' <<<"$1"; }
# inside LINE BASE: the p50 of LINE less the client's own start and round trip (BASE).
inside() {
  python3 -c "import sys; print(f'{sys.argv[1]}, inside the daemons: p50 {float(sys.argv[2]) - float(sys.argv[3]):.1f} ms (goal: at most 3 ms on a settled root)')" \
    "${1%%:*}" "$(p50 "$1")" "$(p50 "$2")"
}
# The client's start and one status request: what every barrier run pays besides the
# daemons' own work.
base=$(timed "client start and one status request" "" e1 status)
echo "$base"
settled=$(timed "barrier settle, idle edge, --timeout 300ms" "" e1 barrier --kind settle --timeout 300ms --root code)
echo "$settled"
inside "$settled" "$base"
flushed=$(timed "barrier flush, idle edge" "" e1 barrier --kind flush --timeout 10s --root code)
echo "$flushed"
inside "$flushed" "$base"
timed "barrier flush after a one-file write" "$work/e1/code/flush" e1 barrier --kind flush --timeout 10s --root code
one=$(timed "barrier settle on the hub, 1 edge" "" hub barrier --kind settle --timeout 10s --root code)
echo "$one"
inside "$one" "$base"
node e2 zuri
if ! wait_until 60 sees hub e2; then
  echo "bench-barrier: e2 did not connect" >&2
  exit 1
fi
two=$(timed "barrier settle on the hub, 2 edges" "" hub barrier --kind settle --timeout 10s --root code)
echo "$two"
python3 -c "import sys; print(f'barrier settle, cost per added peer: {float(sys.argv[2]) - float(sys.argv[1]):.1f} ms (p50 difference)')" "$(p50 "$one")" "$(p50 "$two")"
