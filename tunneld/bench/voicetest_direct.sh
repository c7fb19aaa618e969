#!/usr/bin/env bash
# Baseline of the voice test on loopback: the direct echo and a client at 50 and at 1000
# frames per second for 10 s each. Expect loss_pct 0 and rtt_ms p99 under 1 ms.
# Usage: voicetest_direct.sh [path/to/velbrook-tunneld] [port]
set -euo pipefail
bin=${1:-build/tunneld/velbrook-tunneld}
addr=127.0.0.1:${2:-19900}

"$bin" voicetest serve --direct "$addr" &
echo_pid=$!
trap 'kill "$echo_pid" 2>/dev/null; wait "$echo_pid" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/${addr%:*}/${addr#*:}") 2>/dev/null && break
  sleep 0.1
done

for rate in 50 1000; do
  echo "== rate $rate fps"
  "$bin" voicetest client --direct "$addr" --rate "$rate" --duration 10s --warmup 1s
done
