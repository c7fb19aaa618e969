#!/usr/bin/env bash
# The main job: a hub and an edge velbrook-syncd on 127.0.0.1, each with its own
# temporary HOME, state folder and ~/code (the shared root). Files are written, edited,
# renamed and deleted on both sides; each change is shown arriving on the other side,
# then both daemons report their status and stop on SIGTERM.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velbrook-syncd velbrook-sync
bin=$(cd "$build" && pwd)/sync/cmd
syncd="$bin/velbrook-syncd/velbrook-syncd"
client="$bin/velbrook-sync/velbrook-sync"

dir=$(mktemp -d /tmp/velbrook-run.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  echo "run.sh: FAILED: $*" >&2
  for n in hub edge; do
    [ -f "$dir/$n.log" ] && { echo "--- last lines of the $n daemon's log:" >&2; tail -n 25 "$dir/$n.log" >&2; }
  done
  exit 1
}

# wait_for DESCRIPTION COMMAND...: polls the command for up to 60 s.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 600); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  fail "$what"
}

secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
# write_config NAME ROLE LANES
write_config() {
  mkdir -p "$dir/$1/code"
  cat >"$dir/$1/config.toml" <<EOF
device_id = "$1"
sync_group = "demo"
role = "$2"
pair_secret = "$secret"
$3
[[roots]]
id = "code"
path = "~/code"
EOF
}

start() {  # start NAME
  HOME="$dir/$1" "$syncd" -config "$dir/$1/config.toml" 2>"$dir/$1.log" &
  pids+=($!)
  eval "${1}_pid=$!"
}

status_of() { VELBROOK_SYNC_SOCKET="$dir/$1/.velbrook/sync/syncd.sock" "$client" status; }
sees_peer() { status_of "$1" | grep -q "\"device\": \"$2\""; }
show() {  # show NAME: the files of NAME's root with their content
  echo "  $1 holds:"
  (cd "$dir/$1/code" && find . -mindepth 1 | sort | while read -r p; do
    if [ -L "$p" ]; then echo "    $p -> $(readlink "$p")"
    elif [ -d "$p" ]; then echo "    $p/"
    else
      mode=$(stat -c %A "$p")
      echo "    $p ($mode): $(head -c 60 "$p" | tr '\n' ' ')"
    fi
  done)
}
same_file() { cmp -s "$dir/$1/code/$3" "$dir/$2/code/$3"; }
missing() { [ ! -e "$dir/$1/code/$2" ] && [ ! -L "$dir/$1/code/$2" ]; }
executable() { [ -x "$dir/$1/code/$2" ]; }

write_config hub hub 'listen_hot = "127.0.0.1:0"
listen_bulk = "127.0.0.1:0"'
start hub
wait_for "the hub did not start listening" grep -q 'msg=listening' "$dir/hub.log"
line=$(grep -m1 'msg=listening' "$dir/hub.log")
hot=$(sed -n 's/.* hot=\([^ ]*\).*/\1/p' <<<"$line")
bulk=$(sed -n 's/.* bulk=\([^ ]*\).*/\1/p' <<<"$line")
echo "hub listening: hot=$hot bulk=$bulk"
write_config edge zuri "peer_hot = \"$hot\"
peer_bulk = \"$bulk\""
start edge
wait_for "the hub never saw the edge" sees_peer hub edge
wait_for "the edge never saw the hub" sees_peer edge hub
echo "session up: hub <-> edge"

echo
echo "== edge writes notes.txt, src/main.c, an executable tool.sh and a symlink"
printf 'first line\n' >"$dir/edge/code/notes.txt"
mkdir -p "$dir/edge/code/src"
printf 'int main(void) { return 0; }\n' >"$dir/edge/code/src/main.c"
printf '#!/bin/sh\necho tool\n' >"$dir/edge/code/tool.sh"
chmod 0755 "$dir/edge/code/tool.sh"
ln -s notes.txt "$dir/edge/code/readme"
for f in notes.txt src/main.c tool.sh readme; do
  wait_for "$f did not reach the hub" same_file edge hub "$f"
done
wait_for "tool.sh lost its executable bit on the hub" executable hub tool.sh
show hub

echo
echo "== hub edits notes.txt and renames src/main.c to src/app.c"
printf 'first line\nsecond line, from the hub\n' >"$dir/hub/code/notes.txt"
mv "$dir/hub/code/src/main.c" "$dir/hub/code/src/app.c"
wait_for "the hub's edit did not reach the edge" same_file hub edge notes.txt
wait_for "the rename did not reach the edge" same_file hub edge src/app.c
wait_for "src/main.c is still on the edge" missing edge src/main.c
show edge

echo
echo "== edge deletes the symlink and renames src to lib; hub writes docs/guide.md"
rm "$dir/edge/code/readme"
mv "$dir/edge/code/src" "$dir/edge/code/lib"
mkdir -p "$dir/hub/code/docs"
printf '# Guide\n' >"$dir/hub/code/docs/guide.md"
wait_for "the delete did not reach the hub" missing hub readme
wait_for "the directory rename did not reach the hub" same_file edge hub lib/app.c
wait_for "src is still on the hub" missing hub src
wait_for "docs/guide.md did not reach the edge" same_file hub edge docs/guide.md
show hub
show edge

echo
echo "== velbrook-sync status (hub)"
status_of hub
echo "== velbrook-sync status (edge)"
status_of edge

echo
echo "== stopping both daemons (SIGTERM)"
for n in edge hub; do
  pid_var="${n}_pid"
  kill -TERM "${!pid_var}"
  if wait "${!pid_var}"; then echo "$n stopped cleanly"; else fail "$n exited with status $?"; fi
done
pids=()
echo "run.sh: OK"
