#!/usr/bin/env bash
# Propagation latency between two velbrook-syncd processes on loopback: a hub and an
# edge share one root; `velbrook-sync bench latency` writes probes on the hub side and
# observes them on the edge side, then prints n/p50/p90/p99 (goal: p50 under 100 ms).
# Usage: latency_two_daemons.sh [build dir] [probe count]
set -euo pipefail
build=${1:-build}
count=${2:-100}
syncd="$build/sync/cmd/velbrook-syncd/velbrook-syncd"
client="$build/sync/cmd/velbrook-sync/velbrook-sync"
dir=$(mktemp -d /tmp/vlbench-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hot=$(free_port)
bulk=$(free_port)
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')

for side in hub edge; do
  mkdir -p "$dir/$side/root/probes" "$dir/$side/state"
done
cat >"$dir/hub/config.toml" <<TOML
device_id   = "bench-hub"
sync_group  = "bench"
role        = "hub"
pair_secret = "$secret"
listen_hot  = "127.0.0.1:$hot"
listen_bulk = "127.0.0.1:$bulk"
state_dir   = "$dir/hub/state"
[[roots]]
id   = "bench"
path = "$dir/hub/root"
TOML
cat >"$dir/edge/config.toml" <<TOML
device_id   = "bench-edge"
sync_group  = "bench"
role        = "zuri"
pair_secret = "$secret"
peer_hot    = "127.0.0.1:$hot"
peer_bulk   = "127.0.0.1:$bulk"
state_dir   = "$dir/edge/state"
[[roots]]
id   = "bench"
path = "$dir/edge/root"
TOML

# The roots' paths differ; only the test switch lets them be shared.
export VELBROOK_SYNC_TEST_ALLOW_PATH_MISMATCH=1
"$syncd" -config "$dir/hub/config.toml" 2>"$dir/hub.log" &
"$syncd" -config "$dir/edge/config.toml" 2>"$dir/edge.log" &
for _ in $(seq 100); do grep -q 'peer connected' "$dir/edge.log" && break; sleep 0.1; done
grep -q 'peer connected' "$dir/edge.log" || { echo "daemons did not connect" >&2; exit 1; }

"$client" bench latency --observe --dir "$dir/edge/root/probes" --wait 10s >"$dir/observer.out" &
observer=$!
sleep 0.5
"$client" bench latency --dir "$dir/hub/root/probes" --count "$count" --interval 200ms
wait "$observer"
tail -n 1 "$dir/observer.out"
