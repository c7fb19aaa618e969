#!/usr/bin/env bash
# Convergence after kill -9 under a writer: a figure, not a test (nothing here passes
# or fails on a number; the exit status is 0 unless the set-up itself failed).
#
# A hub and an edge velbrook-syncd on 127.0.0.1. The edge's root starts with a tree of
# files; a writer then creates, edits (through a temporary name and a rename, and in
# place), renames and deletes files there while the receiving daemon (the hub) and the
# sending one (the edge) are each killed with SIGKILL at random moments and restarted
# at once. After the last restart the writer stops, and the script waits for both trees
# to be identical (path, type, content) with no temporary name left. It prints the
# kills done, the seconds to converge, the stale, extra and temporary files, the open
# conflicts and the integrity check of both state databases.
#   KILLTEST_FILES  files in the starting tree (default 3000)
#   KILLTEST_KILLS  kills of each daemon (default 20)
#   KILLTEST_WAIT   seconds to wait for convergence after the last restart (default 60)
#   KILLTEST_SEED   seed of the writer and of the kill schedule (default: random)
#   KILLTEST_KEEP   when set, the working folder (trees, logs, databases) is kept
#   BUILD_DIR       build folder holding the daemon and the client (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
files=${KILLTEST_FILES:-3000}
kills=${KILLTEST_KILLS:-20}
wait_s=${KILLTEST_WAIT:-60}
seed=${KILLTEST_SEED:-$RANDOM}
if [ ! -x "$build/sync/cmd/velbrook-syncd/velbrook-syncd" ] || [ -n "${KILLTEST_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j 4 --target velbrook-syncd velbrook-sync >/dev/null
fi
bin=$(cd "$build" && pwd)/sync/cmd
syncd="$bin/velbrook-syncd/velbrook-syncd"
client="$bin/velbrook-sync/velbrook-sync"

work=$(mktemp -d /tmp/velbrook-killtest.XXXXXX)
declare -A pid=()
writer_pid=
cleanup() {
  [ -n "$writer_pid" ] && kill -9 "$writer_pid" 2>/dev/null || true
  for n in "${!pid[@]}"; do kill -9 "${pid[$n]}" 2>/dev/null || true; done
  if [ -n "${KILLTEST_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

source scripts/bench-daemons.sh
hub_hot=$(free_port)
hub_bulk=$(free_port)
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
node_config "$work/hub" hub hub
node_config "$work/edge" edge zuri

start() {  # start NAME: the daemon living in $work/NAME, its log appended to NAME.log
  HOME="$work/$1" "$syncd" -config "$work/$1/config.toml" 2>>"$work/$1.log" &
  pid[$1]=$!
}
kill9() {  # kill9 NAME: SIGKILL, wait for the process to be gone, start it again
  kill -9 "${pid[$1]}" 2>/dev/null || true
  wait "${pid[$1]}" 2>/dev/null || true
  echo "--- killed (SIGKILL) and restarted" >>"$work/$1.log"
  start "$1"
}

# The starting tree: text files in 60 folders.
python3 - "$work/edge/code" "$files" "$seed" <<'PY'
import os, random, sys
root, n, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
for i in range(n):
    d = os.path.join(root, f"d{i % 60:02}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05}.txt"), "w") as f:
        f.write("".join(f"line {j} of file {i} {rnd.random()}\n" for j in range(rnd.randint(1, 40))))
PY

# compare EDGE HUB [verbose]: prints "stale extra temp" (paths that differ or are
# missing on the hub, paths only on the hub, temporary names on either side); with
# "verbose" also lists up to 20 of each.
compare() {
  python3 - "$@" <<'PY'
import hashlib, os, stat, sys
edge, hub = sys.argv[1], sys.argv[2]
verbose = len(sys.argv) > 3
def temp(name):
    return name.startswith(".velbrook-sync.tmp.") or name.endswith(".wtmp")
def tree(top):
    out = {}
    for d, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, top)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", "")
            elif stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            else:
                try:
                    with open(p, "rb") as f:
                        out[rel] = ("file", hashlib.sha1(f.read()).hexdigest())
                except OSError:
                    out[rel] = ("file", "?")
    return out
a, b = tree(edge), tree(hub)
stale = sorted(p for p in a if not temp(os.path.basename(p)) and b.get(p) != a[p])
extra = sorted(p for p in b if not temp(os.path.basename(p)) and p not in a)
temps = sorted(f"{side}:{p}" for side, t in (("edge", a), ("hub", b)) for p in t
               if temp(os.path.basename(p)))
print(len(stale), len(extra), len(temps))
if verbose:
    for title, items in (("stale", stale), ("extra", extra), ("temp", temps)):
        for p in items[:20]:
            print(f"  {title}: {p}", file=sys.stderr)
PY
}

start hub
wait_until 30 grep -q 'listening' "$work/hub.log" 2>/dev/null || true
start edge
wait_until 60 sees_peer "$work/hub" edge || { echo "killtest: the hub never saw the edge" >&2; exit 1; }
seed_t0=$SECONDS
until [ "$(compare "$work/edge/code" "$work/hub/code")" = "0 0 0" ]; do
  [ $((SECONDS - seed_t0)) -lt 300 ] || { echo "killtest: the starting tree never arrived" >&2; exit 1; }
  sleep 0.5
done
echo "starting tree of $files files arrived in $((SECONDS - seed_t0)) s"

# The writer: about 50 operations a second on the edge's tree until SIGTERM, which it
# takes between two operations.
cat >"$work/writer.py" <<'PY'
import os, random, signal, sys, time
root, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
def files():
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.join(d, n) for n in names if not n.endswith(".wtmp")]
    return out
def text():
    return "".join(f"w {rnd.random()}\n" for _ in range(rnd.randint(1, 60)))
known = files()
n = 0
while not stop:
    n += 1
    if n % 200 == 0:
        known = files()
    op = rnd.random()
    try:
        if op < 0.2 or not known:
            d = os.path.join(root, f"d{rnd.randrange(60):02}")
            os.makedirs(d, exist_ok=True)
            p = os.path.join(d, f"n{n:06}.txt")
            with open(p, "w") as f:
                f.write(text())
            known.append(p)
        elif op < 0.45:
            p = rnd.choice(known)  # a new version through a temporary name
            tmp = os.path.join(os.path.dirname(p), f".{os.path.basename(p)}.{n}.wtmp")
            with open(tmp, "w") as f:
                f.write(text())
            os.rename(tmp, p)
        elif op < 0.7:
            p = rnd.choice(known)  # in place: appended, or truncated and rewritten
            with open(p, "a" if rnd.random() < 0.5 else "w") as f:
                f.write(text())
        elif op < 0.85:
            p = rnd.choice(known)
            q = os.path.join(root, f"d{rnd.randrange(60):02}", f"r{n:06}.txt")
            os.makedirs(os.path.dirname(q), exist_ok=True)
            os.rename(p, q)
            known.remove(p)
            known.append(q)
        else:
            p = rnd.choice(known)
            os.remove(p)
            known.remove(p)
    except FileNotFoundError:
        known = files()
    time.sleep(0.02)
print(n, file=sys.stderr)
PY
python3 "$work/writer.py" "$work/edge/code" "$seed" 2>"$work/writer.log" &
writer_pid=$!

# The kill schedule: KILLS of each daemon in a random order, 0.3 to 2.5 s apart.
schedule=$(python3 -c '
import random, sys
k, seed = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(seed + 1)
order = ["hub"] * k + ["edge"] * k
rnd.shuffle(order)
print(" ".join(f"{n}:{rnd.uniform(0.3, 2.5):.2f}" for n in order))' "$kills" "$seed")
done_hub=0
done_edge=0
for step in $schedule; do
  sleep "${step#*:}"
  n=${step%%:*}
  kill9 "$n"
  if [ "$n" = hub ]; then done_hub=$((done_hub + 1)); else done_edge=$((done_edge + 1)); fi
done
last=$(date +%s.%N)
kill -TERM "$writer_pid"
wait "$writer_pid" || true
writer_pid=

converged=
while :; do
  now=$(date +%s.%N)
  elapsed=$(python3 -c "print(f'{$now - $last:.1f}')")
  if [ "$(compare "$work/edge/code" "$work/hub/code")" = "0 0 0" ]; then
    converged=$elapsed
    break
  fi
  python3 -c "import sys; sys.exit(0 if $now - $last < $wait_s else 1)" || break
  sleep 0.5
done

counts=$(compare "$work/edge/code" "$work/hub/code" verbose 2>"$work/differences")
read -r stale extra temps <<<"$counts"
conflicts() {  # conflicts NAME: prints the count; the paths go to the differences
  VELBROOK_SYNC_SOCKET="$work/$1/.velbrook/sync/syncd.sock" "$client" conflicts \
    >"$work/$1.conflicts" 2>/dev/null || { echo "?"; return; }
  python3 - "$work/$1.conflicts" "$1" 2>>"$work/differences" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d = d.get("data", d) if isinstance(d, dict) else d
print(len(d or []))
for c in (d or [])[:20]:
    print(f"  conflict-{c.get('kind')}@{sys.argv[2]}: {c.get('path')}", file=sys.stderr)
PY
}
integrity() {
  python3 -c 'import sqlite3, sys
print(sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True).execute("PRAGMA integrity_check").fetchone()[0])' \
    "$(find "$work/$1/.velbrook" -name state.db | head -1)" 2>/dev/null || echo "?"
}

echo "writer operations: $(cat "$work/writer.log" 2>/dev/null || echo ?), seed $seed"
echo "kills done: $done_hub of the receiving daemon (hub), $done_edge of the sending one (edge)"
if [ -n "$converged" ]; then
  echo "seconds to converge after the last restart: $converged"
else
  echo "seconds to converge after the last restart: not within $wait_s"
fi
echo "stale files: $stale, extra files: $extra, temporary files: $temps"
echo "open conflicts: hub $(conflicts hub), edge $(conflicts edge)"
echo "integrity check: hub $(integrity hub), edge $(integrity edge)"
if [ -s "$work/differences" ]; then
  echo "differences (with the index entry of each side: hash/ancestor/placement):"
  python3 - "$work" <<'PY'
import glob, sqlite3, sys
work = sys.argv[1]
def db(name):
    found = glob.glob(f"{work}/{name}/.velbrook/**/state.db", recursive=True)
    return sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True) if found else None
dbs = {n: db(n) for n in ("edge", "hub")}
def entry(name, path):
    c = dbs[name]
    if c is None:
        return "?"
    row = c.execute("SELECT hash, ancestor, placement FROM entries WHERE root = 'code' AND path = ?",
                    (path,)).fetchone()
    if not row:
        return "none"
    short = lambda b: (b or b"").hex()[:8] or "-"
    return f"{short(row[0])}/{short(row[1])}/{row[2]}"
for line in open(f"{work}/differences").read().splitlines()[:60]:
    what, _, path = line.strip().partition(": ")
    if what in ("stale", "extra") or what.startswith("conflict"):
        print(f"{line}   edge {entry('edge', path)}  hub {entry('hub', path)}")
    else:
        print(line)
PY
fi
