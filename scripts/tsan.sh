#!/usr/bin/env bash
# Builds the tests of what threads share (the admission primitives, the byte budget, the output
# threads of the loggers, the cache client, the whole service started in-process) under
# ThreadSanitizer in build/tsan and runs them; exits non-zero on a build failure, a failed test or
# any race report. Asio is compiled by the project itself, so it is instrumented too. The cache
# client cases start their own memcached (/usr/bin/memcached) on loopback, or use the one
# MEMCACHED_ADDR names; only the cases where threads meet run here, since the instrumented build is
# slow enough for a busy machine to miss the client's 100 ms limits.
set -euo pipefail
cd "$(dirname "$0")/.."

# The tsan preset builds the tests where threads meet (THREAD_TESTS in tests/CMakeLists.txt) into
# build/tsan, with the sanitizer's flags, and runs them with the options that make the first race
# report end the run with a failure instead of a warning.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j 2

# Newer kernels randomise mappings more than this ThreadSanitizer expects; run without it then (the
# tests inherit the setting from ctest).
prefix=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] &&
  command -v setarch >/dev/null; then
  prefix=(setarch "$(uname -m)" -R)
fi
"${prefix[@]}" ctest --preset tsan
