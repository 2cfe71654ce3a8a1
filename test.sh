#!/usr/bin/env bash
# Installs what is missing, builds release and debug, and runs every test: the Prometheus rules'
# unit tests, the unit tests of both builds, then the end-to-end tests against the real binary
# with a real memcached on loopback.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

# The Prometheus rules that ship in deploy/prometheus: checked and unit-tested, in a second.
scripts/check-rules.sh

jobs=$(nproc)
for preset in release debug; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

ctest --preset release -j "$jobs"
ctest --preset debug -j "$jobs"

# What threads share (admission, the loggers' output threads, the cache client) under ThreadSanitizer.
scripts/tsan.sh

# A short run of every fuzz target (clang's libFuzzer) over its seeds and saved crash inputs.
fuzz/run.sh 7

# End-to-end tests start their own service processes; the cache tests share one memcached that
# this script starts on a free loopback port and always stops.
source scripts/memcached.sh
start_test_memcached
trap stop_test_memcached EXIT

# Slow timing cases run side by side: most of their time is spent waiting on the service's
# delays, not on the two cores.
/usr/bin/python3 -m pytest -q -rs -n 8 --dist loadgroup tests/e2e

# The same suite against the sanitizer build, which fails a test on any report.
SERVER_BIN="$PWD/build/debug/server_demo_hard" PREVIEW_BIN="$PWD/build/debug/preview-reply" \
  /usr/bin/python3 -m pytest -q -rs -n 8 --dist loadgroup tests/e2e
