# Sourced by the scripts that need a loopback memcached for tests: start_test_memcached picks a
# free port, starts memcached there and exports MEMCACHED_ADDR (host:port); stop_test_memcached
# ends it.

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_test_memcached() {
  local port
  port=$(free_port)
  memcached -l 127.0.0.1 -p "$port" -U 0 -m 64 -u "$(id -un)" &
  TEST_MEMCACHED_PID=$!
  for _ in $(seq 1 50); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      export MEMCACHED_ADDR="127.0.0.1:$port"
      echo "test memcached listening on $MEMCACHED_ADDR"
      return 0
    fi
    sleep 0.1
  done
  echo "memcached did not start on port $port" >&2
  return 1
}

stop_test_memcached() {
  if [[ -n "${TEST_MEMCACHED_PID:-}" ]]; then
    kill "$TEST_MEMCACHED_PID" 2>/dev/null || true
    wait "$TEST_MEMCACHED_PID" 2>/dev/null || true
    TEST_MEMCACHED_PID=""
  fi
}
