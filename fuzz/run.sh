#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz and runs each for SECONDS seconds (default 60).
# Every target first replays its saved crash inputs (fuzz/regressions/<target>), then fuzzes from
# its seeds and those inputs. New inputs go to a scratch corpus under build/fuzz, so the tree stays
# clean; a crash input is copied into fuzz/regressions/<target>/ and the script fails.
# libFuzzer's output goes to build/fuzz/<target>.log; one summary line per target is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [SECONDS]" >&2
  exit 2
fi
missing="install the Debian packages clang and libclang-rt-14-dev"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found; $missing" >&2
  exit 1
fi
if [[ ! -f "$(clang++ -print-runtime-dir)/libclang_rt.fuzzer-$(uname -m).a" ]]; then
  echo "fuzz: clang++ has no libFuzzer runtime; $missing" >&2
  exit 1
fi

# The fuzz preset (CMakePresets.json) builds these, and only what they link, into build/fuzz.
build=build/fuzz
targets=(json_reader_fuzz router_fuzz config_fuzz memcache_reply_fuzz)
mkdir -p "$build"

# A build/fuzz that fuzz/ once configured as a project of its own cannot take the preset: CMake
# refuses a cache made for another source folder, so that cache goes.
if grep -qs '^CMAKE_HOME_DIRECTORY:INTERNAL=.*/fuzz$' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi

# Always the packaged toml++, the one the service links, whatever an earlier configure chose.
configure=(cmake --preset fuzz -DFUZZ_TOML_FROM_HEADERS=OFF)
if ! { "${configure[@]}" && cmake --build --preset fuzz -j2; } >"$build/build.log" 2>&1; then
  tail -n 30 "$build/build.log" >&2
  echo "fuzz: build failed (full output in $build/build.log)" >&2
  exit 1
fi

# Inputs of a directory, without the .gitkeep that keeps an empty one in git.
inputs_of() {
  find "$1" -maxdepth 1 -type f ! -name .gitkeep | sort
}

# Copies the inputs libFuzzer saved under $2 into the regressions of target $1; prints their count.
keep_crashes() {
  local target=$1 artifacts=$2 count=0 file
  while IFS= read -r file; do
    cp "$file" "fuzz/regressions/$target/"
    count=$((count + 1))
  done < <(inputs_of "$artifacts")
  echo "$count"
}

# Replays the saved crash inputs of one target; fails when one of them still fails.
replay() {
  local target=$1 log=$2
  local -a saved
  mapfile -t saved < <(inputs_of "fuzz/regressions/$target")
  [[ ${#saved[@]} -eq 0 ]] && return 0
  "$build/$target" -rss_limit_mb=2048 "${saved[@]}" >"$log" 2>&1
}

# Fuzzes one target for $seconds seconds; prints its summary line and fails on a crash.
fuzz_target() {
  local target=$1
  local log=$build/$target.log scratch=$build/corpus/$target artifacts=$build/artifacts/$target
  mkdir -p "$scratch" "$artifacts" "fuzz/regressions/$target"
  rm -f "$artifacts"/*
  local saved
  saved=$(inputs_of "fuzz/regressions/$target" | wc -l)
  if ! replay "$target" "$build/$target.replay.log"; then
    echo "fuzz: $target FAILED on a saved regression input (see $build/$target.replay.log)"
    return 1
  fi
  local status=0
  "$build/$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$scratch" "fuzz/corpus/$target" "fuzz/regressions/$target" >"$log" 2>&1 || status=$?
  local runs corpus crashes
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(find "$scratch" -type f | wc -l)
  crashes=$(keep_crashes "$target" "$artifacts")
  if [[ $status -ne 0 || $crashes -ne 0 ]]; then
    echo "fuzz: $target FAILED (exit $status): $crashes input(s) kept in fuzz/regressions/$target," \
      "see $log"
    return 1
  fi
  echo "fuzz: $target ok: ${runs:-?} runs in ${seconds}s, $saved regression input(s)," \
    "scratch corpus $corpus"
}

failed=0
for target in "${targets[@]}"; do
  fuzz_target "$target" || failed=1
done
exit "$failed"
