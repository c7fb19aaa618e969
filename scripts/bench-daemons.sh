# Shared by the benchmark scripts that run real velbrook-syncd daemons on 127.0.0.1.
# Source it after setting $secret, $hub_hot and $hub_bulk (see node_config) and $client.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# node_config HOME NAME ROLE: the folders and config.toml of one daemon whose root
# "code" is ~/code; a hub listens on $hub_hot/$hub_bulk, an edge dials them.
node_config() {
  local home=$1
  mkdir -p "$home/code"
  local lanes
  if [ "$3" = hub ]; then
    lanes="listen_hot = \"127.0.0.1:$hub_hot\"
listen_bulk = \"127.0.0.1:$hub_bulk\""
  else
    lanes="peer_hot = \"127.0.0.1:$hub_hot\"
peer_bulk = \"127.0.0.1:$hub_bulk\""
  fi
  cat >"$home/config.toml" <<CONF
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
CONF
}

# sees_peer HOME PEER: the daemon living in HOME reports PEER as connected.
sees_peer() {
  VELBROOK_SYNC_SOCKET="$1/.velbrook/sync/syncd.sock" "$client" status 2>/dev/null |
    grep -q "\"device\": \"$2\""
}

wait_until() {  # wait_until SECONDS COMMAND...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

# metric HOME NAME: one counter of the daemon living in HOME (its "metrics"), 0 when
# the daemon does not answer.
metric() {
  VELBROOK_SYNC_SOCKET="$1/.velbrook/sync/syncd.sock" "$client" metrics 2>/dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], 0))' "$2" \
      2>/dev/null || echo 0
}

# agreed SECONDS HOME_A DEVICE_A HOME_B DEVICE_B: waits until two connected daemons have
# finished scanning and fetching and each has acknowledged and applied all of the
# other's journal for root "code"; prints the Unix time it first saw that, or fails.
agreed() {
  python3 - "$client" "$@" <<'PY'
import json, os, subprocess, sys, time
client, limit, home_a, dev_a, home_b, dev_b = sys.argv[1], float(sys.argv[2]), *sys.argv[3:7]

def status(home):
    env = dict(os.environ, VELBROOK_SYNC_SOCKET=f"{home}/.velbrook/sync/syncd.sock")
    r = subprocess.run([client, "status"], env=env, capture_output=True, text=True)
    try:
        return json.loads(r.stdout) if r.returncode == 0 else None
    except ValueError:
        return None

def code(s):
    return next((r for r in s.get("roots") or [] if r["id"] == "code"), None)

def state(s, device):
    p = next((p for p in s.get("peers") or [] if p["device"] == device), None)
    return p["roots"].get("code") if p else None

def settled(a, b):
    ra, rb = code(a), code(b)
    qa, qb = state(a, dev_b), state(b, dev_a)
    if not (ra and rb and qa and qb) or ra["seq"] == 0 or rb["seq"] == 0:
        return False
    if ra["scanning"] or rb["scanning"] or ra["pending_fetches"] or rb["pending_fetches"]:
        return False
    return (qa["acked_seq"] == ra["seq"] and qa["applied_peer_seq"] == rb["seq"] and
            qb["acked_seq"] == rb["seq"] and qb["applied_peer_seq"] == ra["seq"])

end = time.time() + limit
while time.time() < end:
    a, b = status(home_a), status(home_b)
    if a and b and settled(a, b):
        print(f"{time.time():.6f}")
        sys.exit(0)
    time.sleep(0.02)
sys.exit(1)
PY
}

# arrived SECONDS SRC DST: waits until every file under SRC exists under DST with the
# same size (the daemons rename a file into place once it is complete); prints the Unix
# time the last one appeared, or fails.
arrived() {
  python3 - "$@" <<'PY'
import os, sys, time
limit, src, dst = float(sys.argv[1]), sys.argv[2], sys.argv[3]
pending = {}
for d, _, names in os.walk(src):
    for n in names:
        p = os.path.join(d, n)
        pending[os.path.relpath(p, src)] = os.path.getsize(p)
end = time.time() + limit
while time.time() < end:
    for rel, size in list(pending.items()):
        try:
            if os.path.getsize(os.path.join(dst, rel)) == size:
                del pending[rel]
        except OSError:
            pass
    if not pending:
        print(f"{time.time():.6f}")
        sys.exit(0)
    time.sleep(0.01)
print(f"{len(pending)} files missing", file=sys.stderr)
sys.exit(1)
PY
}
