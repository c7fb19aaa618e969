#!/usr/bin/env bash
# Runs transport_peer as two processes: a session with a Ping/Pong and a ContentData,
# then a dial with the wrong secret, which must exit 1.
set -uo pipefail
peer=$1
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$dir"/*; do echo "== $f" >&2; cat "$f" >&2; done
  exit 1
}

# Starts a listener writing to $dir/$1.out and sets hot and bulk from its first line.
start_listener() {
  "$peer" listen -timeout 20s >"$dir/$1.out" 2>"$dir/$1.err" &
  pids+=($!)
  listener=$!
  for _ in $(seq 200); do
    grep -q '^listening ' "$dir/$1.out" && break
    sleep 0.05
  done
  line=$(grep '^listening ' "$dir/$1.out") || fail "no listening line"
  hot=$(sed -n 's/^listening hot=\([^ ]*\) bulk=\(.*\)$/\1/p' <<<"$line")
  bulk=$(sed -n 's/^listening hot=\([^ ]*\) bulk=\(.*\)$/\2/p' <<<"$line")
}

export TRANSPORT_PEER_SECRET=two-process-secret
start_listener ok
"$peer" dial -hot "$hot" -bulk "$bulk" -timeout 20s >"$dir/dial.out" 2>"$dir/dial.err" ||
  fail "dial exited $?"
wait "$listener" || fail "listener exited $?"

id_re='[0-9a-f]{32}'
grep -Eq "^session peer=hub-1 role=hub id=$id_re\$" "$dir/dial.out" || fail "dialer session line"
grep -Eq "^session peer=laptop-1 role=zuri id=$id_re\$" "$dir/ok.out" || fail "listener session line"
[ "$(grep -o 'id=[0-9a-f]*$' "$dir/dial.out")" = "$(grep -o 'id=[0-9a-f]*$' "$dir/ok.out")" ] ||
  fail "session ids differ"
grep -q '^pong rtt=' "$dir/dial.out" || fail "no pong"
grep -q '^content id=1 bytes=100000$' "$dir/ok.out" || fail "listener content"
grep -q '^content id=1 bytes=100000$' "$dir/dial.out" || fail "dialer content"

start_listener refused
TRANSPORT_PEER_SECRET=wrong "$peer" dial -hot "$hot" -bulk "$bulk" -timeout 20s \
  >"$dir/wrong.out" 2>"$dir/wrong.err"
rc=$?
[ "$rc" -eq 1 ] || fail "wrong secret: exit $rc, want 1"
grep -q '^dial: ' "$dir/wrong.err" || fail "wrong secret: no dial error"
echo "ok"
