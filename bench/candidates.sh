#!/usr/bin/env bash
# Builds of the service side by side: ./bench/candidates.sh [options] [-- throughput.py options]
# Builds each variant of the table below (same code, other CMake options) in build/bench-<name>,
# then measures them all in the same rounds against nginx with bench/throughput.py: req/s and CPU
# per request, system calls per request under perf stat, latency at fixed rates, every build's
# standard output through a drained pipe. Writes build/bench/results/candidates.json, which
# bench/report.py turns into the report's "Candidates side by side".
#
# Options: --rounds N (5), --duration S (4, seconds per wrk run), --rates R1,R2,... (req/s,
# 1000,5000,20000), --json PATH, --variant 'NAME|CMAKE FLAGS|VAR=VALUE,...' (repeatable: one more
# row for this run only). A quick run: ./bench/candidates.sh --rounds 2 --duration 2
set -euo pipefail
cd "$(dirname "$0")/.."

# The variants: "name|cmake flags|environment of its process (VAR=VALUE, comma-separated)".
# Rows with the same flags share one build, the first one's, so a variant that differs only in
# its environment (a malloc preloaded) costs no build of its own.
# "shipped" is the build as it ships: Asio's epoll reactor, glibc's malloc, no linger.
variants=(
  "shipped||"
  "linger50|-DOUTPUT_LINGER_US=50|"
  "linger100|-DOUTPUT_LINGER_US=100|"
  "linger200|-DOUTPUT_LINGER_US=200|"
  "io_uring|-DASIO_BACKEND=io_uring|"
  "mimalloc|-DMALLOC=mimalloc|"
  "jemalloc|-DMALLOC=jemalloc|"
  # "name|-DSOME_OPTION=ON -DOTHER_OPTION=2|VAR=value,OTHER_VAR=value"
)

rounds=5
duration=4
rates=1000,5000,20000
json=build/bench/results/candidates.json
extra=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --json) json=$2; shift 2 ;;
    --variant) variants+=("$2"); shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "candidates: unknown option $1" >&2; exit 2 ;;
  esac
done

declare -A build_of_flags=()  # cmake flags -> the build directory made with them
candidates=()
for row in "${variants[@]}"; do
  IFS='|' read -r name flags env <<<"$row"
  if [[ ! $name =~ ^[A-Za-z0-9_.-]+$ ]]; then
    echo "candidates: variant name '$name' must be letters, digits, '_', '.', '-'" >&2
    exit 2
  fi
  dir=${build_of_flags[x$flags]:-}
  if [[ -z $dir ]]; then
    dir=build/bench-$name
    read -ra cmake_flags <<<"$flags"
    echo "== $name: cmake ${flags:-(no flags)} in $dir"
    # A cache keeps options no longer given: each run configures from the table's flags alone.
    rm -f "$dir/CMakeCache.txt"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      "${cmake_flags[@]}" >/dev/null
    cmake --build "$dir" --target server_demo_hard -j2
    build_of_flags[x$flags]=$dir
  fi
  candidates+=(--candidate "$name=$dir/server_demo_hard${env:+,$env}")
done

mkdir -p "$(dirname "$json")"
exec /usr/bin/python3 bench/throughput.py --no-service "${candidates[@]}" --rounds "$rounds" \
  --duration "$duration" --syscalls --rates "$rates" --stdout pipe --json "$json" "${extra[@]}"
