#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints their figures.
# Extra arguments go to every Google Benchmark binary (e.g. --benchmark_filter=Ping).
#
# Then the git section: one large git fetch through two real daemons against a direct
# local fetch, and the daemons' added peak memory.
#   BENCH_GIT_MIB  size of the fetched pack in MiB (default 200)
#
# Then the sync section: real velbrook-syncd daemons on 127.0.0.1 (latency probes,
# initial sync of many small files against an rsync daemon, the same tree seeded on both
# sides, large files against rsync, a paused receiver, peak memory). Figures only;
# nothing here passes or fails on a number.
#   BENCH_SECTIONS  "gbench git sync" (default) or any of these words
#   BENCH_SYNC_SCALE  multiplies the file and probe counts and the large files' size
#                     (default 1; 0.1 for a quick look)
#   BENCH_SYNC_CASES  "latency initial seeding large paused barrier" (default) or any of these
#   BUILD_DIR, BENCH_BUILD_TYPE  the build folder (build-bench) and its type (Release)
set -euo pipefail
cd "$(dirname "$0")/.."
# The first python3 on PATH may be a slow wrapper (a version manager's shim took half a
# second a call here), which every poll below would add to the figures: the system's
# own interpreter is taken when there is one.
if [ -x /usr/bin/python3 ]; then python3() { /usr/bin/python3 "$@"; }; fi
bash scripts/setup.sh
build=${BUILD_DIR:-build-bench}
sections=${BENCH_SECTIONS:-gbench git sync}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BENCH_BUILD_TYPE:-Release}" -DVELBROOK_BENCH=ON >/dev/null
# The git and sync sections need only the two sync programs.
targets=(--target velbrook-syncd velbrook-sync)
[[ " $sections " == *" gbench "* ]] && targets=()
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
if [[ " $sections " == *" gbench "* ]]; then
  for b in $(find "$build" -type f -executable -name '*_bench' | sort); do
    echo "== $(basename "$b")"
    "$b" "$@"
  done
fi
# ---- git: one fetch through two real daemons on 127.0.0.1 ----
# A repository of BENCH_GIT_MIB MiB of incompressible blobs (default 200) in the hub's
# root, fetched once straight from its path and once through the edge's git-bridge
# socket, the edge's session and the hub's upload-pack; then both throughputs, their
# ratio, and each daemon's added peak memory during the bridged fetch.
if [[ " $sections " == *" git "* ]]; then
  set +e  # a failed git section leaves the others running
  (
    set -e
    echo "== git (a fetch through two real daemons on 127.0.0.1)"
    bin=$(cd "$build" && pwd)/sync/cmd
    syncd="$bin/velbrook-syncd/velbrook-syncd"
    client="$bin/velbrook-sync/velbrook-sync"
    mib=${BENCH_GIT_MIB:-200}
    work=$(mktemp -d /tmp/velbrook-bench-git.XXXXXX)
    pids=()
    cleanup() {
      for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
      rm -rf "$work"
    }
    trap cleanup EXIT
    export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
    source scripts/bench-daemons.sh
    now() { date +%s.%N; }
    kib() { awk -v f="$2" '$1 == f":" {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
    hot=$(free_port)
    bulk=$(free_port)
    secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
    # conf NAME ROLE ROOT LANES: a daemon's home with one root folder.
    conf() {
      mkdir -p "$work/$1/$3"
      cat >"$work/$1/config.toml" <<EOF
device_id = "$1"
sync_group = "bench-git"
role = "$2"
pair_secret = "$secret"
log_level = "warn"
$4
[[roots]]
id = "$3"
path = "~/$3"
EOF
    }
    conf hub hub repo "listen_hot = \"127.0.0.1:$hot\"
listen_bulk = \"127.0.0.1:$bulk\""
    conf edge zuri code "peer_hot = \"127.0.0.1:$hot\"
peer_bulk = \"127.0.0.1:$bulk\""

    # One commit of 1 MiB random blobs, written straight into a pack.
    repo="$work/hub/repo"
    git -C "$repo" init -q -b main
    python3 - "$mib" <<'EOF' | git -C "$repo" -c core.compression=0 -c fastimport.unpackLimit=0 fast-import --quiet
import os, sys
n = int(sys.argv[1])
out = sys.stdout.buffer
for i in range(n):
    data = os.urandom(1 << 20)
    out.write(b"blob\nmark :%d\ndata %d\n" % (i + 1, len(data)) + data + b"\n")
msg = b"large\n"
out.write(b"commit refs/heads/main\ncommitter B <b@example.com> 0 +0000\ndata %d\n" % len(msg) + msg)
for i in range(n):
    out.write(b"M 100644 :%d blob%05d.bin\n" % (i + 1, i))
out.write(b"\n")
EOF
    want=$(git -C "$repo" rev-parse refs/heads/main)
    pack_mib=$(du -sm "$repo/.git/objects/pack" | cut -f1)

    # fetch DIR [ENV...]: a fetch of main into a new repository; its seconds.
    fetch() {
      local dir="$work/$1"
      shift
      git init -q "$dir"
      local t0 t1
      t0=$(now)
      env "$@" git -C "$dir" -c fetch.writeCommitGraph=false fetch --no-tags \
        --no-write-fetch-head --quiet "${remote:?}" refs/heads/main:refs/heads/main
      t1=$(now)
      if [ "$(git -C "$dir" rev-parse refs/heads/main)" != "$want" ]; then
        echo "git: the fetch into $dir did not arrive" >&2
        exit 1
      fi
      rm -rf "$dir"
      python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1"
    }
    remote="$repo"
    direct=$(fetch direct GIT_TERMINAL_PROMPT=0)

    HOME="$work/hub" "$syncd" -config "$work/hub/config.toml" 2>>"$work/hub/log" &
    hub=$!
    pids+=("$hub")
    sleep 0.2
    HOME="$work/edge" "$syncd" -config "$work/edge/config.toml" 2>>"$work/edge/log" &
    edge=$!
    pids+=("$edge")
    end=$((SECONDS + 60))
    until VELBROOK_SYNC_SOCKET="$work/edge/.velbrook/sync/syncd.sock" "$client" status \
      2>/dev/null | grep -q '"device": "hub"'; do
      if [ $SECONDS -ge $end ]; then
        echo "git: the daemons did not connect; skipping the git section" >&2
        exit 1
      fi
      sleep 0.05
    done
    sleep 1  # the hub's first scan and capture of its root

    # mark: peak memory from here on; VmHWM restarts at the resident size where the
    # kernel allows it, else the peak so far is the base. grown PID BASE: MiB added.
    mark() {
      base=()
      for p in "$hub" "$edge"; do
        if echo 5 2>/dev/null >"/proc/$p/clear_refs"; then
          base+=("$(kib "$p" VmRSS)")
        else
          base+=("$(kib "$p" VmHWM)")
        fi
      done
    }
    grown() { python3 -c "import sys; print(f'{(int(sys.argv[1] or 0) - int(sys.argv[2] or 0)) / 1024:.1f}')" "$(kib "$1" VmHWM)" "$2"; }
    bound="queue bound per stream: 64 x 256 KiB response chunks + 16 x 64 KiB request chunks = 17 MiB"
    bridge=(GIT_TERMINAL_PROMPT=0 GIT_SSH_VARIANT=simple
      VELBROOK_SYNC_GIT_SOCKET="$work/edge/.velbrook/sync/git-bridge.sock"
      VL_GIT_ROOT=repo VL_GIT_REPO=. VL_GIT_PEER=hub)
    remote="velbrook-peer:repo"
    mark
    bridged=$(fetch bridged "${bridge[@]}" GIT_SSH_COMMAND="'$syncd' git-bridge")
    python3 - "$pack_mib" "$direct" "$bridged" <<'EOF'
import sys
mib, direct, bridged = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"git fetch of a {mib} MiB pack, direct from the path: {direct:.2f} s, {mib / direct:.0f} MiB/s")
print(f"git fetch through the two daemons: {bridged:.2f} s, {mib / bridged:.0f} MiB/s")
print(f"throughput ratio, daemons / direct: {direct / bridged:.2f} (goal: at least 0.5)")
EOF
    echo "added peak memory during the fetch: fetching daemon (edge) $(grown "$edge" "${base[1]}") MiB," \
      "serving daemon (hub) $(grown "$hub" "${base[0]}") MiB ($bound)"

    # Again with git reading the pack at 32 MiB/s, so that the queues fill.
    cat >"$work/slow.py" <<'EOF'
import os, time
rate, done, t0 = 32 << 20, 0, time.monotonic()
while chunk := os.read(0, 1 << 16):
    while chunk:
        n = os.write(1, chunk)
        chunk = chunk[n:]
        done += n
    time.sleep(max(0.0, t0 + done / rate - time.monotonic()))
EOF
    mark
    slow=$(fetch slow "${bridge[@]}" GIT_SSH_COMMAND="'$syncd' git-bridge | python3 '$work/slow.py'")
    echo "with git reading at 32 MiB/s: $(python3 -c "import sys; print(f'{float(sys.argv[1]):.2f}')" "$slow") s;" \
      "added peak memory: fetching daemon (edge) $(grown "$edge" "${base[1]}") MiB," \
      "serving daemon (hub) $(grown "$hub" "${base[0]}") MiB"

    for p in "$edge" "$hub"; do
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    done
  )
  [ $? -eq 0 ] || echo "git: section failed" >&2
  set -e
fi

[[ " $sections " == *" sync "* ]] || exit 0

echo "== sync (real daemons on 127.0.0.1)"
bin=$(cd "$build" && pwd)/sync/cmd
syncd="$bin/velbrook-syncd/velbrook-syncd"
client="$bin/velbrook-sync/velbrook-sync"
scale=${BENCH_SYNC_SCALE:-1}
cases=" ${BENCH_SYNC_CASES:-latency initial seeding large paused barrier} "
on() { [[ $cases == *" $1 "* ]]; }  # on CASE: whether the sync section runs that case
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
source scripts/bench-daemons.sh
now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$2"; }
hwm() { awk '/VmHWM/ {printf "%.1f MiB", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo "n/a"; }

# node SET NAME ROLE: config and folders of one daemon; a set shares one hub.
node() { node_config "$work/$1/$2" "$2" "$3"; }
# start SET NAME: runs the daemon in the background; its pid goes to started_pid.
start() {
  local home="$work/$1/$2"
  HOME="$home" "$syncd" -config "$home/config.toml" 2>>"$home/log" &
  started_pid=$!
  pids+=("$started_pid")
}
sees() { sees_peer "$work/$1/$2" "$3"; }  # sees SET NAME PEER
stop() { kill -TERM "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

if on latency; then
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
fi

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

if on initial; then
hub_hot=$(free_port)
hub_bulk=$(free_port)
node init hub hub
node init edge zuri
cp -a "$src/." "$work/init/edge/code/"
sync  # the copy is on disk before the clock starts, as for the rsync runs below
start init hub
init_hub=$started_pid
wait_until 30 sees init hub hub || true
t0=$(now)
start init edge
init_edge=$started_pid
count_files() { find "$work/init/hub/code" -type f ! -name '.velbrook-sync.tmp.*' | wc -l; }
all_arrived() { [ "$(count_files)" -ge "$files" ]; }
cpu_s() {  # cpu_s PID: user and system CPU seconds of a running process
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0
}
init_s=""
if wait_until 1800 all_arrived; then
  t1=$(now)
  init_s=$(elapsed "$t0" "$t1")
  cpu=$(python3 -c "import sys; print(f'{float(sys.argv[1]) + float(sys.argv[2]):.1f}')" \
    "$(cpu_s "$init_hub")" "$(cpu_s "$init_edge")")
  same="identical"
  diff -r -q "$src" "$work/init/hub/code" >/dev/null || same="NOT identical"
  rate=$(python3 -c "import sys; print(f'{int(sys.argv[1]) / float(sys.argv[2]):.0f}')" "$files" "$init_s")
  echo "initial sync, velbrook-syncd: $init_s s, $rate files/s (trees $same)"
  echo "initial sync, CPU of both daemons (their first scans included): $cpu s (goal: at most 8 s)"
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
  # ratio LABEL SECONDS GOAL: velbrook-syncd's time over another's.
  ratio() {
    [ -n "$init_s" ] || return 0
    python3 -c "import sys; print(f'initial sync, velbrook-syncd / {sys.argv[1]}: {float(sys.argv[3]) / float(sys.argv[2]):.2f}x (goal: at most {sys.argv[4]}x)')" \
      "$1" "$2" "$init_s" "$3"
  }
  for fsync in "" --fsync; do
    rm -rf "${work:?}/rsync-dst" && mkdir -p "$work/rsync-dst"
    sync
    t0=$(now)
    if rsync -a $fsync "$src/" "rsync://127.0.0.1:$port/dst/"; then
      r=$(elapsed "$t0" "$(now)")
      echo "initial sync, rsync -a${fsync:+ $fsync} via rsync --daemon: $r s"
      if [ -z "$fsync" ]; then ratio "rsync -a" "$r" 2; else ratio "rsync -a --fsync" "$r" 1; fi
    else
      echo "initial sync, rsync -a${fsync:+ $fsync}: failed"
    fi
  done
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
fi

# Seeding: the same small-files tree in both roots; timed from the start of both daemons
# until each side has acknowledged and applied the other's journal. Once on the first
# start of both (the session may begin before either scan has finished), once with both
# roots indexed alone first (each daemon started and stopped without the other).
counters() {  # counters HOME: the content counters of one daemon
  echo "content_fetches $(metric "$1" content_fetches), bytes_sent $(metric "$1" bytes_sent)," \
    "bytes_received $(metric "$1" bytes_received)"
}
seed_run() {  # seed_run SET LABEL
  local t0 t1 hub_pid edge_pid
  t0=$(now)
  start "$1" hub
  hub_pid=$started_pid
  start "$1" edge
  edge_pid=$started_pid
  if t1=$(agreed 600 "$work/$1/hub" hub "$work/$1/edge" edge); then
    python3 - "$files" "$t0" "$t1" "$2" <<'EOF'
import sys
n, s, label = int(sys.argv[1]), float(sys.argv[3]) - float(sys.argv[2]), sys.argv[4]
print(f"seeding, {n} files in both roots, {label}: {s:.2f} s until both sides agree,"
      f" {n / s:.0f} files/s (goal: at least 20,000 files/s)")
EOF
  else
    echo "seeding, $2: the two sides did not agree within 10 minutes"
  fi
  echo "seeding, $2, hub: $(counters "$work/$1/hub")"
  echo "seeding, $2, edge: $(counters "$work/$1/edge")"
  stop "$edge_pid"
  stop "$hub_pid"
}
# scanned SECONDS HOME: waits until the daemon living in HOME has journaled its first scan
# of "code"; prints the Unix time it first saw that, or fails. One interpreter polls the
# status every few milliseconds: an interpreter started per poll added tens of
# milliseconds to the figure.
scanned() {
  python3 - "$client" "$@" <<'PY'
import json, os, subprocess, sys, time
client, limit, home = sys.argv[1], float(sys.argv[2]), sys.argv[3]
env = dict(os.environ, VELBROOK_SYNC_SOCKET=f"{home}/.velbrook/sync/syncd.sock")
end = time.time() + limit
while time.time() < end:
    r = subprocess.run([client, "status"], env=env, capture_output=True, text=True)
    seen = time.time()
    roots = []
    if r.returncode == 0:
        try:
            roots = json.loads(r.stdout).get("roots") or []
        except ValueError:
            pass
    code = [x for x in roots if x["id"] == "code"]
    if code and code[0]["seq"] > 0 and not code[0]["scanning"]:
        print(f"{seen:.6f}")
        sys.exit(0)
    time.sleep(0.005)
sys.exit(1)
PY
}
seed_set() {  # seed_set SET: a hub and an edge on new ports, each root holding the tree
  hub_hot=$(free_port)
  hub_bulk=$(free_port)
  node "$1" hub hub
  node "$1" edge zuri
  cp -a "$src/." "$work/$1/hub/code/"
  cp -a "$src/." "$work/$1/edge/code/"
  sync
}
if on seeding; then
seed_set seed-first
seed_run seed-first "first start of both"
rm -rf "$work/seed-first"
seed_set seed-indexed
for name in hub edge; do
  t0=$(now)
  start seed-indexed "$name"
  if t1=$(scanned 600 "$work/seed-indexed/$name"); then
    python3 - "$name" "$files" "$t0" "$t1" <<'EOF'
import sys
name, n, s = sys.argv[1], int(sys.argv[2]), float(sys.argv[4]) - float(sys.argv[3])
print(f"first scan of {n} files alone, {name} (daemon start included): {s:.2f} s,"
      f" {n / s:.0f} files/s (goal: at least 20,000 files/s)")
EOF
  else
    echo "seeding: the $name did not finish its first scan within 10 minutes"
  fi
  stop "$started_pid"
done
seed_run seed-indexed "both indexed alone first"
echo "seeding (no content should be fetched: content_fetches 0; bytes_sent counts content," \
  "inline included; bytes_received counts every frame)"
rm -rf "$work/seed-indexed"
fi

# reset_peak PID: VmHWM restarts at the resident size where the kernel allows it.
reset_peak() { echo 5 2>/dev/null >"/proc/$1/clear_refs" || true; }
rsync_daemon() {  # rsync_daemon DST: an rsync daemon with module "dst"; its port in rsync_port
  rsync_port=$(free_port)
  mkdir -p "$1"
  cat >"$work/rsyncd-$rsync_port.conf" <<EOF
pid file = $work/rsyncd-$rsync_port.pid
use chroot = no
uid = $(id -u)
gid = $(id -g)
[dst]
path = $1
read only = no
EOF
  rsync --daemon --no-detach --config="$work/rsyncd-$rsync_port.conf" --address=127.0.0.1 \
    --port="$rsync_port" &
  rsync_pid=$!
  pids+=("$rsync_pid")
  wait_until 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$rsync_port" 2>/dev/null || true
}

# A few large files moved into the edge's root, until the hub has them all; then the
# same files through rsync -a --fsync to an rsync daemon. Once incompressible, once text.
if on large; then
large_n=8
large_mib=$(scaled 4 64)
hub_hot=$(free_port)
hub_bulk=$(free_port)
node large hub hub
node large edge zuri
start large hub
large_hub=$started_pid
sleep 0.2
start large edge
large_edge=$started_pid
have_rsync=""
if command -v rsync >/dev/null 2>&1; then
  rsync_daemon "$work/rsync-large"
  have_rsync=1
fi
if wait_until 60 sees large hub edge; then
  sleep 1  # the first scans of the empty roots
  # large KIND: one round of $large_n files of $large_mib MiB ("bin" random, "txt" text).
  large() {
    local kind=$1 stage="$work/large-$1" edge_dir="$work/large/edge/code/$1"
    python3 - "$stage" "$kind" "$large_n" "$large_mib" <<'EOF'
import os, random, sys
stage, kind, n, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
os.makedirs(stage)
size = mib << 20
rng = random.Random(7)
if kind == "txt":
    names = ["count", "index", "buffer", "result", "offset", "length", "value", "config",
             "handle", "status", "entry", "path", "root", "peer", "frame", "chunk"]
    types = ["int", "size_t", "std::string", "auto", "bool", "uint64_t", "const Entry&"]
    forms = [
        lambda: f"  {rng.choice(types)} {rng.choice(names)}{rng.randint(0, 99)} = "
                f"{rng.choice(names)}({rng.choice(names)}, {rng.randint(0, 4096)});\n",
        lambda: f"  if ({rng.choice(names)} > {rng.randint(0, 999)}) return {rng.choice(names)};\n",
        lambda: f"  // {' '.join(rng.choice(names) for _ in range(rng.randint(3, 9)))}\n",
        lambda: f"}}\n\nvoid {rng.choice(names).title()}{rng.choice(names).title()}"
                f"({rng.choice(types)} {rng.choice(names)}) {{\n",
        lambda: f"  for (auto& {rng.choice(names)} : {rng.choice(names)}s) "
                f"{rng.choice(names)}.push_back({rng.choice(names)});\n",
    ]
    pool = [rng.choice(forms)() for _ in range(50000)]
for i in range(n):
    with open(os.path.join(stage, f"large{i:02}.{kind}"), "wb") as f:
        if kind == "bin":
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        else:
            out, have = [], 0
            while have < size:
                line = rng.choice(pool)
                out.append(line)
                have += len(line)
            f.write("".join(out).encode()[:size])
EOF
    mkdir -p "$edge_dir"
    sync  # the staged files are on disk before the clock starts
    sleep 0.5  # the new folder's own record
    local total sent0 recv0 t0 t1
    total=$(du -sb "$stage" | cut -f1)
    sent0=$(metric "$work/large/edge" bytes_sent)
    recv0=$(metric "$work/large/hub" bytes_received)
    reset_peak "$large_hub"
    reset_peak "$large_edge"
    t0=$(now)
    mv "$stage"/* "$edge_dir/"
    local label="large files, $large_n x $large_mib MiB (incompressible)"
    [ "$kind" = bin ] || label="large files, $large_n x $large_mib MiB (text)"
    if ! t1=$(arrived 1800 "$edge_dir" "$work/large/hub/code/$kind"); then
      echo "$label: the hub did not have them all within 30 minutes"
      return 0
    fi
    local same="identical"
    for f in "$edge_dir"/*; do
      cmp -s "$f" "$work/large/hub/code/$kind/$(basename "$f")" || same="NOT identical"
    done
    local peak_hub peak_edge sent recv
    peak_hub=$(hwm "$large_hub")
    peak_edge=$(hwm "$large_edge")
    sent=$(($(metric "$work/large/edge" bytes_sent) - sent0))
    recv=$(($(metric "$work/large/hub" bytes_received) - recv0))
    local rs=()
    if [ -n "$have_rsync" ]; then
      rm -rf "${work:?}/rsync-large/$kind"
      local r0 r1
      r0=$(now)
      if rsync -a --fsync "$edge_dir" "rsync://127.0.0.1:$rsync_port/dst/"; then
        r1=$(now)
        rs=("$r0" "$r1")
      fi
      rm -rf "${work:?}/rsync-large/$kind"
    fi
    python3 - "$label" "$total" "$t0" "$t1" "$same" "${rs[@]}" <<'EOF'
import sys
label, total, t0, t1, same = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
mib = total / 1048576
s = t1 - t0
print(f"{label}, velbrook-syncd edge -> hub: {s:.2f} s, {mib / s:.0f} MiB/s (files {same})")
if len(sys.argv) > 7:
    r = float(sys.argv[7]) - float(sys.argv[6])
    print(f"{label}, rsync -a --fsync via rsync --daemon: {r:.2f} s, {mib / r:.0f} MiB/s")
    print(f"{label}, throughput ratio velbrook-syncd / rsync: {r / s:.2f} (goal: at least 0.8, writeback counted for both)")
else:
    print(f"{label}, rsync: skipped")
EOF
    echo "$label, peak RSS during the transfer: receiver (hub) $peak_hub, sender (edge) $peak_edge" \
      "(goal: independent of the file size)"
    python3 - "$label" "$total" "$sent" "$recv" <<'EOF'
import sys
label, total, sent, recv = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"{label}, sender's bytes_sent {sent} for {total} file bytes ({sent / total:.2f} of them;"
      f" goal for text: below 0.5), receiver's bytes_received {recv}")
EOF
  }
  large bin
  large txt
else
  echo "large files: the daemons did not connect; skipped"
fi
[ -z "$have_rsync" ] || stop "$rsync_pid"
stop "$large_edge"
stop "$large_hub"
rm -rf "$work/large" "$work/large-bin" "$work/large-txt" "$work/rsync-large"
fi

# Paused receiver: many 250 KiB random files moved into the edge's root while the hub is
# stopped (SIGSTOP) for 2 s, then resumed.
if on paused; then
paused_n=$(scaled 100 5000)
hub_hot=$(free_port)
hub_bulk=$(free_port)
node paused hub hub
node paused edge zuri
mkdir -p "$work/paused/edge/code/in"
start paused hub
paused_hub=$started_pid
sleep 0.2
start paused edge
paused_edge=$started_pid
if wait_until 60 sees paused hub edge; then
  stage="$work/paused-stage"
  python3 - "$stage" "$paused_n" <<'EOF'
import os, sys
stage, n = sys.argv[1], int(sys.argv[2])
os.makedirs(stage)
for i in range(n):
    with open(os.path.join(stage, f"p{i:05}.bin"), "wb") as f:
        f.write(os.urandom(250 << 10))
EOF
  sync  # the staged files are on disk before the clock starts
  sleep 1  # the first scans, and the folder's own record
  reset_peak "$paused_hub"
  reset_peak "$paused_edge"
  kill -STOP "$paused_hub"
  t0=$(now)
  python3 - "$stage" "$work/paused/edge/code/in" <<'EOF'
import os, sys
stage, dst = sys.argv[1], sys.argv[2]
for n in sorted(os.listdir(stage)):
    os.rename(os.path.join(stage, n), os.path.join(dst, n))
EOF
  moved=$(now)
  python3 -c "import sys, time; time.sleep(max(0.0, float(sys.argv[1]) + 2 - time.time()))" "$t0"
  kill -CONT "$paused_hub"
  resumed=$(now)
  if t1=$(arrived 1800 "$work/paused/edge/code/in" "$work/paused/hub/code/in"); then
    same="identical"
    diff -r -q "$work/paused/edge/code/in" "$work/paused/hub/code/in" >/dev/null || same="NOT identical"
    echo "paused receiver, $paused_n x 250 KiB moved in within $(elapsed "$t0" "$moved") s, hub" \
      "stopped for $(elapsed "$t0" "$resumed") s: all arrived $(elapsed "$t0" "$t1") s after the" \
      "first, $(elapsed "$resumed" "$t1") s after the resume (files $same)"
  else
    echo "paused receiver: the hub did not have all $paused_n files within 30 minutes"
  fi
  # The edge's sender starts no batch while more than 128 MiB of inline content is
  # unacknowledged; the hub holds that much at most, one 4 MiB batch more, and itself.
  echo "paused receiver, peak RSS: hub $(hwm "$paused_hub") (by design at most about 0.2 GiB)," \
    "edge $(hwm "$paused_edge")"
else
  echo "paused receiver: the daemons did not connect; skipped"
fi
kill -CONT "$paused_hub" 2>/dev/null || true
stop "$paused_edge"
stop "$paused_hub"
rm -rf "$work/paused" "$work/paused-stage"
fi

if on barrier; then
BUILD_DIR="$build" bash scripts/bench-barrier.sh
fi
