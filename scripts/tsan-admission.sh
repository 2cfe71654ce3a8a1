#!/usr/bin/env bash
# Builds the admission tests under ThreadSanitizer in build/tsan and runs them; exits non-zero on a
# build failure, a failed test or any race report. Asio is compiled by the project itself, so it
# is instrumented too.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tsan
# -Wno-tsan: g++ warns that the fences in Asio's handler completion are not modelled by the
# sanitizer; Asio hands handlers between threads under its scheduler's mutex, which is modelled.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan -O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" --target admission_test -j 2

# The first race report ends the run with a failure instead of a warning.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
run=("$build/tests/admission_test")
# Newer kernels randomise mappings more than this ThreadSanitizer expects; run without it then.
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] &&
  command -v setarch >/dev/null; then
  run=(setarch "$(uname -m)" -R "${run[@]}")
fi
"${run[@]}"
