#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints their figures.
# Extra arguments go to every Google Benchmark binary (e.g. --benchmark_filter=Ping).
#
# Then the sync section: real velbrook-syncd daemons on 127.0.0.1 (latency probes,
# initial sync of many small files against an rsync daemon, peak memory). Figures only;
# nothing here passes or fails on a number.
#   BENCH_SECTIONS  "gbench sync" (default) or either word alone
#   BENCH_SYNC_SCALE  multiplies the file and probe counts (default 1; 0.1 for a quick look)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build-bench}
sections=${BENCH_SECTIONS:-gbench sync}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELBROOK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
if [[ " $sections " == *" gbench "* ]]; then
  for b in $(find "$build" -type f -executable -name '*_bench' | sort); do
    echo "== $(basename "$b")"
    "$b" "$@"
  done
fi
[[ " $sections " == *" sync "* ]] || exit 0

echo "== sync (real daemons on 127.0.0.1)"
bin=$(cd "$build" && pwd)/sync/cmd
syncd="$bin/velbrook-syncd/velbrook-syncd"
client="$bin/velbrook-sync/velbrook-sync"
scale=${BENCH_SYNC_SCALE:-1}
scaled() { python3 -c "import sys; print(max(int(sys.argv[2]), int(float(sys.argv[1]) * int(sys.argv[3]))))" "$scale" "$1" "$2"; }
probes=$(scaled 10 100)
files=$(scaled 100 20000)
folders=$(scaled 4 400)

work=$(mktemp -d /tmp/velbrook-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$2"; }
hwm() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo "n/a"; }

# node SET NAME ROLE: config and folders of one daemon; a set shares one hub.
node() {
  local home="$work/$1/$2"
  mkdir -p "$home/code"
  local lanes
  if [ "$3" = hub ]; then
    lanes="listen_hot = \"127.0.0.1:$hub_hot\"
listen_bulk = \"127.0.0.1:$hub_bulk\""
  else
    lanes="peer_hot = \"127.0.0.1:$hub_hot\"
peer_bulk = \"127.0.0.1:$hub_bulk\""
  fi
  cat >"$home/config.toml" <<EOF
device_id = "$2"
sync_group = "bench"
role = "$3"
pair_secret = "$secret"
log_level = "warn"
$lanes
[placement]
low_water_mb = 1
[[roots]]
id = "code"
path = "~/code"
EOF
}
# start SET NAME: runs the daemon in the background; its pid goes to started_pid.
start() {
  local home="$work/$1/$2"
  HOME="$home" "$syncd" -config "$home/config.toml" 2>>"$home/log" &
  started_pid=$!
  pids+=("$started_pid")
}
sees() {  # sees SET NAME PEER
  VELBROOK_SYNC_SOCKET="$work/$1/$2/.velbrook/sync/syncd.sock" "$client" status 2>/dev/null |
    grep -q "\"device\": \"$3\""
}
wait_until() {  # wait_until SECONDS COMMAND...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}
stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# Latency: a hub and two edges; the writer in e1's root, observers on the hub (one hop)
# and on e2 (two hops, through the hub).
hub_hot=$(free_port)
hub_bulk=$(free_port)
node lat hub hub
node lat e1 zuri
node lat e2 zuri
start lat hub
lat_hub=$started_pid
sleep 0.2
start lat e1
lat_e1=$started_pid
start lat e2
lat_e2=$started_pid
if ! wait_until 60 sees lat hub e1 || ! wait_until 60 sees lat hub e2; then
  echo "sync: the latency daemons did not connect; skipping the sync section" >&2
  exit 1
fi
# probe SLUG LABEL SIZE COUNT: one writer in e1, observers on the hub and on e2.
probe() {
  local dir="lat-$1"
  shift
  "$client" bench latency --dir "$work/lat/hub/code/$dir" --observe --wait 5s >"$work/$dir.hub" &
  local o1=$!
  "$client" bench latency --dir "$work/lat/e2/code/$dir" --observe --wait 5s >"$work/$dir.e2" &
  local o2=$!
  sleep 1
  "$client" bench latency --dir "$work/lat/e1/code/$dir" --count "$3" --size "$2" >/dev/null
  wait "$o1" "$o2" || true
  echo "latency $1, edge -> hub:        $(tail -n 1 "$work/$dir.hub")"
  echo "latency $1, edge -> hub -> edge: $(tail -n 1 "$work/$dir.e2")"
}
probe small "$probes x 2048 B" 2048 "$probes"
probe bulk "$(scaled 5 20) x 1 MiB" 1048576 "$(scaled 5 20)"
echo "peak RSS after the latency runs: hub $(hwm "$lat_hub"), e1 $(hwm "$lat_e1"), e2 $(hwm "$lat_e2")"
for p in "$lat_e1" "$lat_e2" "$lat_hub"; do stop "$p"; done

# Initial sync of many small files (1-16 KiB, half text) into an empty root.
src="$work/tree"
python3 - "$src" "$files" "$folders" <<'EOF'
import os, random, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
words = [b"alpha", b"beta", b"gamma", b"delta", b"sync", b"file", b"line", b"value"]
for i in range(files):
    d = os.path.join(root, f"dir{i % folders:03}")
    os.makedirs(d, exist_ok=True)
    size = rng.randint(1024, 16384)
    if i % 2:
        out = bytearray()
        while len(out) < size:
            out += b" ".join(rng.choice(words) for _ in range(8)) + b"\n"
        data = bytes(out[:size])
    else:
        data = os.urandom(size)
    with open(os.path.join(d, f"f{i:05}.{'txt' if i % 2 else 'bin'}"), "wb") as f:
        f.write(data)
EOF
bytes=$(du -sb "$src" | cut -f1)
echo "initial sync: $files files in $folders folders, $((bytes / 1048576)) MiB"

hub_hot=$(free_port)
hub_bulk=$(free_port)
node init hub hub
node init edge zuri
cp -a "$src/." "$work/init/edge/code/"
start init hub
init_hub=$started_pid
wait_until 30 sees init hub hub || true
t0=$(now)
start init edge
init_edge=$started_pid
count_files() { find "$work/init/hub/code" -type f ! -name '.velbrook-sync.tmp.*' | wc -l; }
all_arrived() { [ "$(count_files)" -ge "$files" ]; }
if wait_until 1800 all_arrived; then
  t1=$(now)
  same="identical"
  diff -r -q "$src" "$work/init/hub/code" >/dev/null || same="NOT identical"
  echo "initial sync, velbrook-syncd: $(elapsed "$t0" "$t1") s (trees $same)"
else
  echo "initial sync, velbrook-syncd: did not finish within 30 minutes ($(count_files) files)"
fi
echo "peak RSS after the initial sync: hub $(hwm "$init_hub"), edge $(hwm "$init_edge")"
stop "$init_edge"
stop "$init_hub"

if command -v rsync >/dev/null 2>&1; then
  port=$(free_port)
  mkdir -p "$work/rsync-dst"
  cat >"$work/rsyncd.conf" <<EOF
pid file = $work/rsyncd.pid
use chroot = no
uid = $(id -u)
gid = $(id -g)
[dst]
path = $work/rsync-dst
read only = no
EOF
  rsync --daemon --no-detach --config="$work/rsyncd.conf" --address=127.0.0.1 --port="$port" &
  rsyncd=$!
  pids+=("$rsyncd")
  wait_until 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || true
  t0=$(now)
  if rsync -a --fsync "$src/" "rsync://127.0.0.1:$port/dst/"; then
    echo "initial sync, rsync -a --fsync via rsync --daemon: $(elapsed "$t0" "$(now)") s"
  else
    echo "initial sync, rsync: failed"
  fi
  stop "$rsyncd"
else
  echo "initial sync, rsync: skipped (rsync is not installed)"
fi

if command -v unison >/dev/null 2>&1; then
  port=$(free_port)
  mkdir -p "$work/unison-dst" "$work/unison-home"
  (cd "$work" && HOME="$work/unison-home" unison -socket "$port" >/dev/null 2>&1) &
  unisond=$!
  pids+=("$unisond")
  sleep 1
  t0=$(now)
  if HOME="$work/unison-home" unison "$src" "socket://127.0.0.1:$port/$work/unison-dst" \
    -batch -silent >/dev/null 2>&1; then
    echo "initial sync, unison -batch over its socket: $(elapsed "$t0" "$(now)") s"
  else
    echo "initial sync, unison: failed"
  fi
  stop "$unisond"
else
  echo "initial sync, unison: skipped (unison is not installed)"
fi
BUILD_DIR="$build" bash scripts/bench-barrier.sh
