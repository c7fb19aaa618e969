#!/usr/bin/env bash
# The main job: two peers on loopback open an authenticated two-lane session and
# exchange frames (hot-lane Ping/Pong, bulk-lane content), each a real process.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target transport_peer
peer="$build/sync/internal/transport/transport_peer"
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$dir"' EXIT
export TRANSPORT_PEER_SECRET=${TRANSPORT_PEER_SECRET:-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')}
"$peer" listen -timeout 20s >"$dir/hub.out" &
for _ in $(seq 200); do grep -q '^listening ' "$dir/hub.out" && break; sleep 0.05; done
line=$(grep '^listening ' "$dir/hub.out")
echo "hub:  $line"
hot=$(sed -n 's/^listening hot=\([^ ]*\) bulk=.*$/\1/p' <<<"$line")
bulk=$(sed -n 's/^listening hot=[^ ]* bulk=\(.*\)$/\1/p' <<<"$line")
"$peer" dial -hot "$hot" -bulk "$bulk" -timeout 20s | sed 's/^/edge: /'
wait %1
sed '1d; s/^/hub:  /' "$dir/hub.out"
