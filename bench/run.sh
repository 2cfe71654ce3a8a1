#!/usr/bin/env bash
# The benchmark suite, in one command: ./bench/run.sh
# Installs what is missing, builds the service and the two benchmark binaries in build/bench,
# measures the service against its yardsticks (nginx, simdjson, a loopback memcached) in this one
# run, and writes bench/results/REPORT.md with its plots. Raw results stay in build/bench/results.
# Loopback only; every load is bounded in count and time; everything started is stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench
raw=$build/results
out=$root/bench/results
py=/usr/bin/python3
started=$(date +%s)

install_missing() {
  scripts/install-deps.sh
  # liburing, mimalloc and jemalloc: for the variants bench/candidates.sh builds.
  local packages=(wrk nginx-light libbenchmark-dev libsimdjson-dev python3-matplotlib memcached
    linux-perf liburing-dev libmimalloc-dev libjemalloc-dev)
  local missing=() p
  for p in "${packages[@]}"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] ||
      missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "bench: installing ${missing[*]}"
  local sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

source scripts/memcached.sh  # start_test_memcached, stop_test_memcached

# Every step runs in the background under a time limit, so the trap can stop it (and it stops
# what it started: the Python steps turn SIGTERM into an orderly exit).
step_pid=""
cleanup() {
  if [[ -n "$step_pid" ]]; then kill -TERM "$step_pid" 2>/dev/null || true; wait "$step_pid" || true; fi
  stop_test_memcached
}
trap cleanup EXIT
trap 'exit 130' INT TERM

commands=()
step() {  # step SECONDS OUTFILE COMMAND...: runs COMMAND, stdout to OUTFILE (or - for none)
  local limit=$1 outfile=$2
  shift 2
  commands+=("$*")
  echo "== $*"
  if [[ "$outfile" == - ]]; then
    timeout --kill-after=10 "$limit" "$@" &
  else
    timeout --kill-after=10 "$limit" "$@" >"$outfile" &
  fi
  step_pid=$!
  local rc=0
  wait "$step_pid" || rc=$?
  step_pid=""
  [[ $rc -eq 0 ]] || echo "bench: step failed with status $rc: $*" >&2
}

install_missing
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target server_demo_hard json_bench cache_bench -j2
commands+=("cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF"
  "cmake --build $build --target server_demo_hard json_bench cache_bench -j2")
rm -rf "$raw" && mkdir -p "$raw" "$out"

# Other work on the machine skews every figure: what was busy is recorded at the start and end.
busy_now() {
  ps -eo pcpu=,comm= --sort=-pcpu |
    awk '$1 >= 20 && $2 != "ps" {printf "%s%s (%s%% CPU)", sep, $2, $1; sep=", "}'
}
busy=$(busy_now)
loadavg=$(cut -d' ' -f1-3 /proc/loadavg)

start_test_memcached >/dev/null
mc_port=${MEMCACHED_ADDR##*:}
commands+=("memcached -l 127.0.0.1 -p $mc_port -U 0 -m 64 -u $(id -un)  # scripts/memcached.sh")

bin=$build/server_demo_hard
# Seven rounds: on this machine a single round's figure can be off by a third, and the median of
# more rounds moves less from one suite run to the next. Each round is eight wrk runs of 4 s (the
# service and nginx on three routes, nginx_logged on the two logged ones): about 240 s in all.
step 330 - $py bench/throughput.py --binary "$bin" --rounds 7 --duration 4 --connections 50 \
  --json "$raw/throughput.json"
# 10,000 waiting three times over: how late the 503s come varies from run to run, and the target
# is for every run, not for a lucky one.
step 150 - $py bench/held_concurrency.py --binary "$bin" -n 10000 --json "$raw/held.json"
step 150 - $py bench/held_concurrency.py --binary "$bin" -n 10000 --json "$raw/held_2.json"
step 150 - $py bench/held_concurrency.py --binary "$bin" -n 10000 --json "$raw/held_3.json"
# Past the request count's cap of 10,000: the rest wait to be counted in as the first ones leave,
# then for a slot, so this run lasts about 75 s. Their memory must stay within the same bound.
step 240 - $py bench/held_concurrency.py --binary "$bin" -n 19000 --json "$raw/held_19k.json"
step 120 - $py bench/delay_precision.py --binary "$bin" --memcached-port "$mc_port" \
  --rounds-off 6 --rounds-miss 3 --rounds-hit 15 --json "$raw/delay.json"
# Three repetitions in random order, medians reported: the machine's speed drifts over seconds,
# and the ratio to simdjson should not depend on which of the two ran during a slow spell.
step 180 - "$build/json_bench" --benchmark_min_time=0.15 --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$raw/json_bench.json" --benchmark_out_format=json
step 120 "$raw/cache.json" "$build/cache_bench" "$MEMCACHED_ADDR" 2000 1 5
# Builds of the service side by side, from the table in bench/candidates.sh: a variant's first
# build takes about 2.5 minutes on two cores (seven of them: 18 minutes); then five rounds of them
# all with nginx, their system calls under perf stat and their latency at three fixed rates
# (about 12 minutes for the seven).
step 3000 - bench/candidates.sh --rounds 5 --duration 4 --json "$raw/candidates.json"
stop_test_memcached

busy_end=$(busy_now)
loadavg_end=$(cut -d' ' -f1-3 /proc/loadavg)
$py - "$raw/meta.json" "$loadavg" "$busy" "$loadavg_end" "$busy_end" "$root" "${commands[@]}" <<'PY'
import json, os, platform, subprocess, sys, time
path, loadavg, busy, loadavg_end, busy_end, root, *commands = sys.argv[1:]
def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
mem = next((l.split(":", 1)[1].strip() for l in open("/proc/meminfo") if l.startswith("MemTotal")), "?")
# Changes to the code under test (not to the report and its notes) mark the commit as dirty.
paths = "server_demo_hard common bench ':!bench/results' ':!bench/analysis.md'"
dirty = " (with uncommitted changes)" if sh(f"git -C {root} status --porcelain -- {paths}") else ""
json.dump({
    "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "nproc": os.cpu_count(), "cpu": cpu,
    "kernel": platform.release(), "mem": f"{mem} RAM", "loadavg": loadavg, "busy": busy,
    "loadavg_end": loadavg_end, "busy_end": busy_end,
    "commit": sh(f"git -C {root} rev-parse --short HEAD") + dirty,
    "tools": "; ".join(filter(None, [sh("wrk -v 2>&1 | head -1"), sh("nginx -v 2>&1"),
                                     sh("memcached -V"), sh("g++ --version | head -1")])),
    "commands": [c.replace(root + "/", "") for c in ["./bench/run.sh"] + commands],
}, open(path, "w"), indent=1)
PY
$py bench/report.py --raw "$raw" --out "$out"
echo "bench: done in $(( $(date +%s) - started )) s; report in bench/results/REPORT.md"
