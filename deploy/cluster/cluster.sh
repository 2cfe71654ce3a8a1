#!/usr/bin/env bash
# A whole cluster of the service on loopback, for trying the deployment out and for the cluster
# tests: M memcached servers behind one twemproxy (consistent hashing, dead servers ejected), N
# instances of the service sharing that cache, and HAProxy in front of the instances.
#
#   cluster.sh start N M   start everything; the last line printed is the front's host:port
#   cluster.sh status      what runs, from the state directory
#   cluster.sh stop        stop everything this state directory started
#   cluster.sh restart     restart the instances one at a time, each drained first, none lost
#
# Every daemon runs in the background with its PID, output and configuration in the state
# directory ($CLUSTER_DIR, by default one of the user's own for this checkout: see usage), which
# also gets state.env and state.json naming every address, port and PID. The service binary is
# $SERVER_BIN, default build/release/server_demo_hard of this repository. Only loopback addresses
# are used, and only configurations written here: system instances of memcached, twemproxy or
# HAProxy are never used.
set -euo pipefail
# Every instance's conf.toml holds its Digest_key and Shutdown_word: whatever this script creates
# (the state directory, the configurations, the PID files, the logs) is the user's alone from the
# moment it exists, rather than made private after a window in which others could read it.
umask 077

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

# The default state directory: the user's own, so nobody else can create it first, or read the
# secrets in it, as they could with a fixed path in /tmp; and one per checkout, so two checkouts
# keep two clusters apart. XDG_RUNTIME_DIR is the user's private directory for running things;
# without it, the user's cache directory.
default_dir() {
  local base crc
  if [[ -n "${XDG_RUNTIME_DIR:-}" ]]; then
    base=$XDG_RUNTIME_DIR
  elif [[ -n "${XDG_CACHE_HOME:-}" ]]; then
    base=$XDG_CACHE_HOME
  elif [[ -n "${HOME:-}" ]]; then
    base=$HOME/.cache
  else
    echo "cluster: neither XDG_RUNTIME_DIR nor HOME is set: set CLUSTER_DIR" >&2
    exit 2
  fi
  read -r crc _ < <(printf '%s' "$root" | cksum)
  echo "$base/server_demo_hard/cluster-${root##*/}-$crc"
}

dir=${CLUSTER_DIR:-$(default_dir)}
server_bin=${SERVER_BIN:-$root/build/release/server_demo_hard}
# How long each daemon may take to start listening, and to stop before it is killed.
wait_secs=${CLUSTER_WAIT_SECONDS:-10}
stop_secs=${CLUSTER_STOP_SECONDS:-5}
# How long twemproxy keeps a failed memcached out of the ring before trying it again. Every try
# of a server that is still dead costs the requests that reach it in that moment (they are
# answered as not cached), so this is a balance between noticing a restarted memcached soon and
# not paying for a dead one often.
retry_ms=${CLUSTER_TWEMPROXY_RETRY_MS:-2000}

usage() {
  cat >&2 <<EOF
usage: $0 start N M | status | stop | restart
  start N M  N service instances (1-64) and M memcached servers (1-16); the last line printed is
             the front's host:port. Exits 0 only with the whole cluster running: a start that
             fails, or is ended by INT, TERM or HUP, stops what it started and exits non-zero.
  status     what runs. Exits 0 when every daemon of a finished start runs, 3 when none runs
             (or there is no cluster), 1 when only some run or a start is still under way.
  stop       stops everything this state directory started.
  restart    restarts the instances one at a time: drains one (TERM), waits for it to end (its
             Drain_timeout plus CLUSTER_STOP_SECONDS, then KILL), starts it again on the same
             ports with the same configuration, waits until HAProxy sees it UP, then the next.
             Runs \$SERVER_BIN when set, else the binary each instance was started from (a new
             build there is an upgrade); one whose --check refuses the configuration is not
             started, and the instance is left running. An instance that is not running is
             started. Exits 0 when all are back; otherwise stops at the instance that is not,
             names it and exits 1 (INT, TERM or HUP too: the instance being drained ends and
             stays down until the next restart).
The state directory is \$CLUSTER_DIR, by default
\$XDG_RUNTIME_DIR/server_demo_hard/cluster-<checkout>-<n> or, without XDG_RUNTIME_DIR,
\${XDG_CACHE_HOME:-~/.cache}/server_demo_hard/cluster-<checkout>-<n>. Its configurations hold
Digest_key and Shutdown_word: start creates it with mode 0700 and every file in it 0600, and
refuses an existing one that is not the user's own or that group or others may enter, read or
write (what was open may already have been read or planted with links: check it, then
chmod 700 it, or choose another).
EOF
  exit 2
}

say() { echo "cluster: $*"; }

# --- Processes --------------------------------------------------------------------------------
# Each daemon has a name; <name>.pid holds its PID and <name>.exe the binary it runs, so that a
# PID reused by an unrelated process after the daemon ended is never signalled.

# Prints $1 distinct free loopback TCP ports, one a line: all are bound at once, so none repeats.
free_ports() {
  python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
for s in socks:
    print(s.getsockname()[1])
    s.close()
PY
}

pid_of() {
  local f="$dir/$1.pid"
  [[ -r "$f" ]] || return 1
  local pid
  pid=$(<"$f")
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  echo "$pid"
}

# True while the PID exists and is not a zombie (an orphan whose exit nobody has collected yet).
pid_runs() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z && "$state" != X ]]
}

# True while the named daemon runs: its PID runs, and still runs the binary it was started with.
alive() {
  local pid exe
  pid=$(pid_of "$1") || return 1
  [[ -r "$dir/$1.exe" ]] || return 1
  pid_runs "$pid" || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  [[ "${exe% (deleted)}" == "$(<"$dir/$1.exe")" ]]
}

# Names launched by this run of the script: their PIDs are certainly theirs, even before they
# run their binary.
declare -A launched=()

# launch NAME BINARY ARGS...: runs the binary in the background, in a session of its own (so a
# Ctrl-C meant for the caller does not reach it), output appended to NAME.log. A signal that
# arrives between the fork and the PID file is held until the PID is on file: acted on at once,
# it would leave a daemon running that no stop knows of.
launch() {
  local name=$1 bin=$2
  shift 2
  readlink -f "$bin" >"$dir/$name.exe"
  holding=1
  setsid "$bin" "$@" </dev/null >>"$dir/$name.log" 2>&1 &
  echo "$!" >"$dir/$name.pid"
  launched[$name]=1
  holding=0
  [[ -z "$held" ]] || on_signal "$held"
}

# What stop may signal: a daemon that runs its binary, or one this run launched that still runs.
ours() {
  local pid
  alive "$1" && return 0
  [[ -n "${launched[$1]:-}" ]] && pid=$(pid_of "$1") && pid_runs "$pid"
}

# Ends the script with status 1; a start under way is undone by on_exit.
fail() {
  echo "cluster: $*" >&2
  exit 1
}

# A start that does not finish, because a command failed (set -e), a daemon did not come up, or
# INT, TERM or HUP arrived, stops every daemon it launched and exits non-zero: whoever started it
# is then left with the whole cluster or with nothing, never with daemons nobody knows of.
# starting is 1 from when start clears an earlier run's files until the front is printed.
starting=0 holding=0 held=""
# restarting is 1 while restart works through the instances; current names the one it is on.
restarting=0 current=""

on_signal() {
  if ((holding)); then
    held=$1
    return 0
  fi
  exit $((128 + $(kill -l "$1")))
}

on_exit() {
  local status=$?
  if ((starting)); then
    starting=0
    # The stop is bounded (CLUSTER_STOP_SECONDS a daemon, then KILL): a second Ctrl-C does not
    # cut it short and leave the rest running.
    trap '' INT TERM HUP
    echo "cluster: start did not finish; stopping what was started" >&2
    stop_all >&2 || true
    ((status != 0)) || status=1
  fi
  if ((restarting)); then
    restarting=0
    # The PID files are current; the state files must say so too.
    write_state || true
    echo "cluster: restart stopped at $current; the instances after it were left as they were" >&2
    ((status != 0)) || status=1
  fi
  exit "$status"
}

trap on_exit EXIT
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

# wait_port NAME PORT: bounded wait until the daemon accepts on 127.0.0.1:PORT. Only the PID is
# watched here: just after the launch it may not run the daemon's binary yet (setsid is still
# on its way to exec it), and it was started a moment ago, so it cannot be another's.
wait_port() {
  local name=$1 port=$2 pid i
  pid=$(pid_of "$name")
  for ((i = 0; i < wait_secs * 20; i++)); do
    pid_runs "$pid" || fail "$name ended while starting; the end of $dir/$name.log:
$(tail -n 20 "$dir/$name.log" 2>/dev/null)"
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  fail "$name is not listening on 127.0.0.1:$port after ${wait_secs} s (see $dir/$name.log)"
}

stop_one() {
  local name=$1 pid i
  ours "$name" || return 0
  pid=$(pid_of "$name")
  # TERM every half second: an instance takes the first as the start of its drain and the next as
  # the order to end at once. The front has gone first, so nobody waits for what a drain would
  # still answer; a restart drains instead (restart_one).
  for ((i = 0; i < stop_secs * 20; i++)); do
    ((i % 10)) || kill -TERM "$pid" 2>/dev/null || true
    sleep 0.05
    ours "$name" || { say "stopped $name (pid $pid)"; return 0; }
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 40; i++)); do
    ours "$name" || { say "killed $name (pid $pid): it did not end on TERM"; return 0; }
    sleep 0.05
  done
  echo "cluster: $name (pid $pid) still runs after KILL" >&2
  return 1
}

# Front first, so no new request reaches an instance that is going away; the cache last.
stop_order() {
  local f
  for f in "$dir"/haproxy.pid "$dir"/instance-*.pid "$dir"/twemproxy.pid "$dir"/memcached-*.pid; do
    [[ -e "$f" ]] && basename "$f" .pid
  done
  return 0
}

stop_all() {
  local name status=0 stopped=0
  [[ -d "$dir" ]] || { say "nothing to stop in $dir"; return 0; }
  while read -r name; do
    if ours "$name"; then
      stop_one "$name" || status=1
      stopped=$((stopped + 1))
    fi
  done < <(stop_order)
  ((stopped > 0)) || say "nothing running in $dir"
  return "$status"
}

# --- Configuration ----------------------------------------------------------------------------

# A TOML basic string: backslashes and double quotes escaped (start refuses control characters).
toml_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

write_twemproxy_config() {
  local port=$1 i
  {
    echo "# Written by cluster.sh: one pool in front of this cluster's memcached servers."
    echo "cache:"
    echo "  listen: 127.0.0.1:$port"
    # ketama keeps most keys where they are when a server joins or leaves the ring.
    echo "  hash: fnv1a_64"
    echo "  distribution: ketama"
    # Under the service's own 100 ms limit per exchange, so the service hears twemproxy's error
    # rather than timing out itself and dropping a pooled connection.
    echo "  timeout: 80"
    echo "  preconnect: true"
    # One failure takes a server out of the ring, so its keys map to the others at once.
    echo "  auto_eject_hosts: true"
    echo "  server_failure_limit: 1"
    echo "  server_retry_timeout: $retry_ms"
    echo "  servers:"
    for ((i = 0; i < ${#mc_ports[@]}; i++)); do
      # Named servers: the ring depends on the names, not on the ports picked for this run.
      echo "    - 127.0.0.1:${mc_ports[i]}:1 memcached-$i"
    done
  } >"$dir/twemproxy.yml"
}

write_instance_config() {
  local i=$1 sub="$dir/instance-$1"
  mkdir -p "$sub/log"
  {
    echo "# Written by cluster.sh for instance $i of the cluster in $dir."
    echo "[Memcache_server]"
    echo "Memcache_host = \"127.0.0.1\""
    echo "Memcache_port = \"$twemproxy_port\""
    echo "[Default]"
    echo "Log_path = $(toml_string "$sub/log")"
    echo "Listen_addr = \"127.0.0.1:${main_ports[i]}\""
    echo "Admin_addr = \"127.0.0.1:${admin_ports[i]}\""
    # Every instance must share one key, or a reply depends on the instance that gives it.
    if [[ -n "${CLUSTER_DIGEST_KEY:-}" ]]; then
      echo "Digest_key = $(toml_string "$CLUSTER_DIGEST_KEY")"
    fi
    if [[ -n "${CLUSTER_SHUTDOWN_WORD+set}" ]]; then
      echo "Shutdown_word = $(toml_string "$CLUSTER_SHUTDOWN_WORD")"
    fi
    # TERM drains: /healthcheck answers 503 at once, and HAProxy's checks (write_haproxy_config)
    # take the instance out of rotation in about a second, well inside the notice during which it
    # still accepts. Whatever got in by the end of the notice is answered: a message takes about
    # 26 s at worst, its wait of up to 20 s for a slot included, and 3 + 26 < 30.
    echo "Drain_timeout = 30"
    echo "Drain_notice = 3"
    # HAProxy sends each request whole and reads replies as they come, and keeps no connection
    # to an instance idle: these end only connections that have stalled.
    echo "Header_timeout = 10"
    echo "Idle_timeout = 30"
    echo "Body_timeout = 10"
    echo "Write_timeout = 10"
  } >"$sub/conf.toml"
}

write_haproxy_config() {
  local i
  {
    cat <<EOF
# Written by cluster.sh: the front of the cluster in $dir.
global
    # Connections held at once, in and out; HAProxy asks for the file descriptors it needs.
    maxconn 8000
    log stdout format raw local0 info

defaults
    mode http
    log global
    option httplog
    option dontlognull
    maxconn 8000
    timeout connect 1s
    timeout client 30s
    # A message takes about 26 s at worst, its wait of up to 20 s for a slot included; plus margin.
    # An instance that drains answers everything it took within that.
    timeout server 30s
    timeout http-request 10s
    timeout http-keep-alive 10s
    timeout check 2s
    # A refused connection (an instance that died, or whose drain has closed its listener, and is
    # not yet marked down) is tried again on another instance.
    retries 3
    option redispatch 1

frontend front
    bind 127.0.0.1:$haproxy_port
    default_backend instances

backend instances
    # Each instance works on 5 messages at once and queues the rest: send new requests to the
    # one holding the fewest.
    balance leastconn
    option httpchk GET /healthcheck
    http-check expect status 200
    # An instance that starts draining answers 503 here: two failed checks, 500 ms and then 200 ms
    # apart (fastinter, once the first has failed), take it out of rotation in under a second,
    # inside its 3 s Drain_notice, so no request is sent to it once its listener closes. One good
    # check brings a restarted instance back.
    default-server inter 500ms fastinter 200ms fall 2 rise 1
    # Each request on a connection of its own, closed after the reply: an instance closes its
    # connections after their replies while it drains, and idle ones after Idle_timeout, and a
    # request sent on a kept connection just as the instance closes it would be lost (a POST is
    # not sent again, below). A loopback connect costs next to nothing.
    option http-server-close
    # A GET that an instance dropped unanswered (it died just after taking the connection) is
    # tried again too. A POST is tried again only when its connection was refused: one that
    # reached an instance is never sent twice, because an instance that ends without answering
    # may have been told to by the shutdown word, and a retry would carry the word on to the
    # next instance, and the next.
    retry-on conn-failure empty-response
    http-request disable-l7-retry if METH_POST
EOF
    for ((i = 0; i < ${#main_ports[@]}; i++)); do
      echo "    server instance-$i 127.0.0.1:${main_ports[i]} check"
    done
    cat <<EOF

# Statistics page (CSV with ";csv" appended), loopback only; restart reads it to see an instance
# back in rotation.
frontend stats
    bind 127.0.0.1:$haproxy_stats_port
    stats enable
    stats uri /stats
    stats refresh 5s
EOF
  } >"$dir/haproxy.cfg"
}

write_state() {
  local i sep
  {
    echo "# Written by cluster.sh start; shell syntax, for: source state.env"
    printf 'CLUSTER_DIR=%q\n' "$dir"
    echo "FRONT=127.0.0.1:$haproxy_port"
    echo "HAPROXY_PORT=$haproxy_port"
    echo "HAPROXY_STATS=127.0.0.1:$haproxy_stats_port"
    echo "HAPROXY_PID=$(pid_of haproxy)"
    echo "TWEMPROXY_PORT=$twemproxy_port"
    echo "TWEMPROXY_STATS_PORT=$twemproxy_stats_port"
    echo "TWEMPROXY_PID=$(pid_of twemproxy)"
    echo "MEMCACHED_COUNT=${#mc_ports[@]}"
    for ((i = 0; i < ${#mc_ports[@]}; i++)); do
      echo "MEMCACHED_PORT_$i=${mc_ports[i]}"
      echo "MEMCACHED_PID_$i=$(pid_of "memcached-$i")"
    done
    echo "INSTANCE_COUNT=${#main_ports[@]}"
    for ((i = 0; i < ${#main_ports[@]}; i++)); do
      echo "INSTANCE_ADDR_$i=127.0.0.1:${main_ports[i]}"
      echo "INSTANCE_ADMIN_$i=127.0.0.1:${admin_ports[i]}"
      echo "INSTANCE_PID_$i=$(pid_of "instance-$i")"
      printf 'INSTANCE_CONFIG_%s=%q\n' "$i" "$dir/instance-$i/conf.toml"
    done
  } >"$dir/state.env"

  {
    echo "{"
    printf '  "dir": %s,\n' "$(json_string "$dir")"
    printf '  "front": "127.0.0.1:%s",\n' "$haproxy_port"
    printf '  "haproxy": {"port": %s, "stats": "127.0.0.1:%s", "pid": %s},\n' \
      "$haproxy_port" "$haproxy_stats_port" "$(pid_of haproxy)"
    printf '  "twemproxy": {"port": %s, "stats_port": %s, "pid": %s},\n' \
      "$twemproxy_port" "$twemproxy_stats_port" "$(pid_of twemproxy)"
    echo '  "memcached": ['
    sep=","
    for ((i = 0; i < ${#mc_ports[@]}; i++)); do
      ((i < ${#mc_ports[@]} - 1)) || sep=""
      printf '    {"name": "memcached-%s", "port": %s, "pid": %s}%s\n' \
        "$i" "${mc_ports[i]}" "$(pid_of "memcached-$i")" "$sep"
    done
    echo '  ],'
    echo '  "instances": ['
    sep=","
    for ((i = 0; i < ${#main_ports[@]}; i++)); do
      ((i < ${#main_ports[@]} - 1)) || sep=""
      printf '    {"name": "instance-%s", "addr": "127.0.0.1:%s", "admin": "127.0.0.1:%s",' \
        "$i" "${main_ports[i]}" "${admin_ports[i]}"
      printf ' "pid": %s, "config": %s, "log_dir": %s, "output": %s}%s\n' \
        "$(pid_of "instance-$i")" "$(json_string "$dir/instance-$i/conf.toml")" \
        "$(json_string "$dir/instance-$i/log")" "$(json_string "$dir/instance-$i.log")" "$sep"
    done
    echo '  ]'
    echo "}"
  } >"$dir/state.json"
}

# --- Rolling restart --------------------------------------------------------------------------

# state.env of the running cluster, NAME -> value.
declare -A saved=()

# Reads state.env back into the variables start set (write_state writes them again). The file is
# parsed, not sourced: only NAME=value lines are taken, and only ports and counts are used.
load_state() {
  local key value i count
  [[ -r "$dir/state.env" ]] || fail "no finished start in $dir: nothing to restart"
  while IFS='=' read -r key value; do
    [[ "$key" =~ ^[A-Z][A-Z0-9_]*$ ]] && saved[$key]=$value
  done <"$dir/state.env"
  haproxy_port=$(saved_port HAPROXY_PORT)
  haproxy_stats_port=$(saved_port HAPROXY_STATS)
  twemproxy_port=$(saved_port TWEMPROXY_PORT)
  twemproxy_stats_port=$(saved_port TWEMPROXY_STATS_PORT)
  mc_ports=() main_ports=() admin_ports=()
  count=$(saved_port MEMCACHED_COUNT)
  for ((i = 0; i < count; i++)); do
    value=$(saved_port "MEMCACHED_PORT_$i")
    mc_ports+=("$value")
  done
  count=$(saved_port INSTANCE_COUNT)
  for ((i = 0; i < count; i++)); do
    value=$(saved_port "INSTANCE_ADDR_$i")
    main_ports+=("$value")
    value=$(saved_port "INSTANCE_ADMIN_$i")
    admin_ports+=("$value")
  done
}

# saved_port NAME: the number state.env gives NAME, alone or as the port of host:port.
saved_port() {
  local value=${saved[$1]:-}
  value=${value##*:}
  [[ "$value" =~ ^[0-9]+$ ]] || fail "$dir/state.env gives no number for $1: start the cluster anew"
  echo "$value"
}

# HAProxy's view of an instance, from its statistics CSV: UP, DOWN, "UP 1/2" (one check failed),
# MAINT, ...; nothing when the page does not answer.
haproxy_view() {
  python3 - "$haproxy_stats_port" "$1" <<'PY'
import http.client, sys
port, name = int(sys.argv[1]), sys.argv[2]
try:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
    conn.request("GET", "/stats;csv")
    lines = conn.getresponse().read().decode().splitlines()
except (OSError, http.client.HTTPException):
    sys.exit(0)
columns = lines[0].lstrip("# ").split(",") if lines else []
for line in lines[1:]:
    row = dict(zip(columns, line.split(",")))
    if row.get("pxname") == "instances" and row.get("svname") == name:
        print(row.get("status", ""))
PY
}

# wait_view NAME up|gone: bounded wait until HAProxy sends the instance requests (exactly UP), or
# no longer does (anything else).
wait_view() {
  local name=$1 want=$2 view end=$((SECONDS + wait_secs))
  while ((SECONDS <= end)); do
    view=$(haproxy_view "$name")
    if [[ "$want" == up ]]; then
      [[ "$view" == UP ]] && return 0
    else
      [[ "$view" != UP ]] && return 0
    fi
    sleep 0.2
  done
  return 1
}

# How long an instance may drain: its Drain_timeout (absent or 0: TERM ends it at once).
drain_secs() {
  local secs
  secs=$(sed -n 's/^[[:space:]]*Drain_timeout[[:space:]]*=[[:space:]]*\([0-9]\+\).*/\1/p' "$1" |
    tail -n 1)
  echo "${secs:-0}"
}

# gone NAME SECONDS: bounded wait until the daemon has ended.
gone() {
  local end=$((SECONDS + $2))
  while ((SECONDS <= end)); do
    ours "$1" || return 0
    sleep 0.1
  done
  ! ours "$1"
}

restart_one() {
  local i=$1 name="instance-$1" conf="$dir/instance-$1/conf.toml" bin pid secs out began=$SECONDS
  bin=${SERVER_BIN:-}
  if [[ -z "$bin" && -r "$dir/$name.exe" ]]; then
    bin=$(<"$dir/$name.exe")
  fi
  bin=${bin:-$server_bin}
  [[ -x "$bin" ]] || fail "$name: no service binary at $bin; it was left running"
  # What is started must take the configuration before the running instance is let go.
  out=$("$bin" --check "$conf" 2>&1) ||
    fail "$name: $bin --check refuses $conf; it was left running:
$out"

  if alive "$name"; then
    pid=$(pid_of "$name")
    secs=$(($(drain_secs "$conf") + stop_secs))
    say "draining $name (pid $pid), for $secs s at most"
    # One TERM only: a second would end it at once, cutting what it still works on.
    kill -TERM "$pid" 2>/dev/null || true
    if ! gone "$name" "$secs"; then
      kill -KILL "$pid" 2>/dev/null || true
      gone "$name" 2 || fail "$name (pid $pid) still runs after KILL"
      echo "cluster: killed $name (pid $pid): it had not ended $secs s after TERM" >&2
    fi
  else
    say "$name is not running: starting it"
  fi
  # HAProxy has seen it go before it comes back, so the UP waited for below is the new process's.
  wait_view "$name" gone ||
    fail "HAProxy still sees $name UP ${wait_secs} s after it ended (see $dir/haproxy.cfg)"

  launch "$name" "$bin" "$conf"
  write_state
  wait_port "$name" "${main_ports[i]}"
  wait_view "$name" up ||
    fail "$name (pid $(pid_of "$name")) listens, but HAProxy does not see it UP in ${wait_secs} s"
  say "$name back as pid $(pid_of "$name") after $((SECONDS - began)) s"
}

# --- Commands ---------------------------------------------------------------------------------

# Creates the state directory (mode 0700, from the umask) or checks the one that is there: it
# must be the user's own and closed to group and others. One that is not is refused rather than
# fixed: whoever could enter it may already have read the secrets of an earlier run, and whoever
# could write it may have left links where the configurations will be written.
private_dir() {
  local owner mode
  mkdir -p -- "$dir"
  # The directory itself, not a link to it, is what gets checked and written.
  dir=$(cd -- "$dir" && pwd -P)
  read -r owner mode < <(stat -c '%u %a' -- "$dir")
  [[ "$owner" == "$(id -u)" ]] ||
    fail "$dir belongs to uid $owner, not to you (uid $(id -u)): choose another CLUSTER_DIR"
  (((8#$mode & 8#077) == 0)) ||
    fail "$dir is open to group or others (mode $mode): check what is in it and chmod 700 it," \
      "or choose another CLUSTER_DIR"
}

need() {
  command -v "$1" >/dev/null || fail "$1 is not installed (scripts/install-deps.sh installs it)"
}

start() {
  local n=$1 m=$2 i name
  [[ "$n" =~ ^[0-9]+$ && "$m" =~ ^[0-9]+$ ]] || usage
  ((n >= 1 && n <= 64 && m >= 1 && m <= 16)) || usage
  need memcached
  need nutcracker
  need haproxy
  need python3
  [[ -x "$server_bin" ]] || fail "no service binary at $server_bin (build it, or set SERVER_BIN)"

  private_dir
  # Written into TOML and JSON strings, which take no raw control characters.
  [[ "$dir${CLUSTER_DIGEST_KEY:-}${CLUSTER_SHUTDOWN_WORD:-}" != *[[:cntrl:]]* ]] ||
    fail "control character in the state directory, CLUSTER_DIGEST_KEY or CLUSTER_SHUTDOWN_WORD"
  while read -r name; do
    if alive "$name"; then
      echo "cluster: $name already runs from $dir; run '$0 stop' first" >&2
      exit 1
    fi
  done < <(stop_order)
  # This script's own bookkeeping and configurations from an earlier run here, and only those
  # (the directory may hold other files); logs are kept and appended to. The configurations are
  # written anew, with this umask's mode rather than an older file's.
  local f
  for f in "$dir"/{haproxy,twemproxy,memcached-*,instance-*}.{pid,exe} "$dir"/state.{env,json} \
    "$dir"/{haproxy.cfg,twemproxy.yml} "$dir"/instance-*/conf.toml; do
    rm -f -- "$f"
  done
  starting=1

  local ports
  mapfile -t ports < <(free_ports $((m + 2 * n + 4)))
  ((${#ports[@]} == m + 2 * n + 4)) || fail "could not pick free loopback ports"
  mc_ports=("${ports[@]:0:m}")
  twemproxy_port=${ports[m]}
  twemproxy_stats_port=${ports[m + 1]}
  haproxy_port=${ports[m + 2]}
  haproxy_stats_port=${ports[m + 3]}
  main_ports=("${ports[@]:m+4:n}")
  admin_ports=("${ports[@]:m+4+n:n}")

  # memcached refuses to run as root unless told which user to be.
  local user
  user=$(id -un)
  for ((i = 0; i < m; i++)); do
    launch "memcached-$i" "$(command -v memcached)" \
      -l 127.0.0.1 -p "${mc_ports[i]}" -U 0 -m 64 -u "$user"
  done
  for ((i = 0; i < m; i++)); do
    wait_port "memcached-$i" "${mc_ports[i]}"
  done
  say "memcached on ports ${mc_ports[*]}"

  write_twemproxy_config "$twemproxy_port"
  nutcracker --test-conf --conf-file="$dir/twemproxy.yml" >>"$dir/twemproxy.log" 2>&1 ||
    fail "twemproxy rejects $dir/twemproxy.yml (see $dir/twemproxy.log)"
  # Its statistics listener too is on loopback, on a port of its own (the default is on all
  # addresses, and one per machine).
  launch twemproxy "$(command -v nutcracker)" --conf-file="$dir/twemproxy.yml" \
    --stats-addr=127.0.0.1 --stats-port="$twemproxy_stats_port" --output="$dir/twemproxy.log"
  wait_port twemproxy "$twemproxy_port"
  say "twemproxy on port $twemproxy_port"

  # After the cache: each instance probes it once, at start-up, and caches only if that worked.
  for ((i = 0; i < n; i++)); do
    write_instance_config "$i"
    launch "instance-$i" "$server_bin" "$dir/instance-$i/conf.toml"
  done
  for ((i = 0; i < n; i++)); do
    wait_port "instance-$i" "${main_ports[i]}"
    say "instance-$i on 127.0.0.1:${main_ports[i]} (admin 127.0.0.1:${admin_ports[i]})"
  done

  write_haproxy_config
  haproxy -c -f "$dir/haproxy.cfg" >>"$dir/haproxy.log" 2>&1 ||
    fail "HAProxy rejects $dir/haproxy.cfg (see $dir/haproxy.log)"
  # -db: stay in the foreground (this script puts it in the background), logging to its output.
  launch haproxy "$(command -v haproxy)" -db -f "$dir/haproxy.cfg"
  wait_port haproxy "$haproxy_port"

  write_state
  say "state in $dir/state.env and $dir/state.json"
  say "HAProxy statistics at http://127.0.0.1:$haproxy_stats_port/stats"
  echo "127.0.0.1:$haproxy_port"
  starting=0
}

# Exit status: 0 when the start finished (state.env is there) and every daemon it recorded runs;
# 3 when no daemon runs, or there is no cluster; 1 when some run and some do not, or a start is
# still under way. Anything but 0 means the cluster is not whole.
status() {
  local name pid up=0 down=0
  if [[ -d "$dir" ]]; then
    while read -r name; do
      pid=$(pid_of "$name" || echo "?")
      if alive "$name"; then
        say "$name pid $pid running"
        up=$((up + 1))
      else
        say "$name pid $pid not running"
        down=$((down + 1))
      fi
    done < <(stop_order)
  fi
  ((up + down > 0)) || { say "no cluster in $dir"; return 3; }
  if [[ -r "$dir/state.env" ]]; then
    grep -E '^(FRONT|HAPROXY_STATS)=' "$dir/state.env"
  else
    say "no state.env in $dir: the start has not finished"
  fi
  ((up > 0)) || return 3
  ((down == 0)) && [[ -r "$dir/state.env" ]] || return 1
}

# Each instance in turn, the next only once the last is back in rotation, so that at most one is
# out at a time; one that does not come back stops the restart there.
restart() {
  local i began=$SECONDS
  need python3
  [[ -d "$dir" ]] || fail "no cluster in $dir: nothing to restart"
  private_dir
  load_state
  alive haproxy ||
    fail "HAProxy does not run from $dir: a restart needs it to see each instance back"
  restarting=1
  for ((i = 0; i < ${#main_ports[@]}; i++)); do
    current=instance-$i
    restart_one "$i"
  done
  restarting=0
  write_state
  say "restarted ${#main_ports[@]} instances in $((SECONDS - began)) s"
}

case "${1:-}" in
  start)
    [[ $# -eq 3 ]] || usage
    start "$2" "$3"
    ;;
  stop)
    [[ $# -eq 1 ]] || usage
    stop_all
    ;;
  status)
    [[ $# -eq 1 ]] || usage
    status
    ;;
  restart)
    [[ $# -eq 1 ]] || usage
    restart
    ;;
  *) usage ;;
esac
