#!/usr/bin/env bash
# Installs what is missing, builds the release binaries (the service and preview-reply) and runs
# the service in the foreground with conf.toml (or the configuration given as the first argument).
# When the configured memcached is on this machine and nothing listens there, a memcached is
# started for the service's lifetime.
set -euo pipefail
cd "$(dirname "$0")"

config="${1:-conf.toml}"
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target server_demo_hard preview-reply -j "$(nproc)"

# host and port of the cache from the configuration (table and key names match case-insensitively)
read -r mc_host mc_port < <(/usr/bin/python3 - "$config" <<'PY' || true
import sys, tomllib
try:
    with open(sys.argv[1], "rb") as f:
        doc = tomllib.load(f)
except Exception:
    print("- -"); sys.exit(0)
def pick(table, name):
    for k, v in table.items():
        if k.lower() == name.lower():
            return v
    return None
mc = pick(doc, "Memcache_server") or {}
host = pick(mc, "Memcache_host") if isinstance(mc, dict) else None
port = pick(mc, "Memcache_port") if isinstance(mc, dict) else None
print(host or "-", port or "-")
PY
)

memcached_pid=""
stop_memcached() {
  if [[ -n "$memcached_pid" ]]; then
    kill "$memcached_pid" 2>/dev/null || true
    wait "$memcached_pid" 2>/dev/null || true
    echo "run.sh: stopped the memcached it started"
  fi
}
trap stop_memcached EXIT

case "${mc_host:-}" in
  127.*|localhost|::1|"[::1]")
    if [[ "${mc_port:-}" =~ ^[0-9]+$ ]] && ! (exec 3<>"/dev/tcp/${mc_host//[\[\]]/}/$mc_port") 2>/dev/null; then
      memcached -l "${mc_host//[\[\]]/}" -p "$mc_port" -U 0 -m 64 -u "$(id -un)" &
      memcached_pid=$!
      for _ in $(seq 1 50); do
        (exec 3<>"/dev/tcp/${mc_host//[\[\]]/}/$mc_port") 2>/dev/null && break
        sleep 0.1
      done
      echo "run.sh: started memcached on $mc_host:$mc_port for this run"
    fi
    ;;
esac

# Not exec: the trap must stop the memcached when the service ends.
build/release/server_demo_hard "$config"
