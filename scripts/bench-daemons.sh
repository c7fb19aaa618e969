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
