#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a
# bounded time. Installs clang-14 and its runtime libraries first when they
# are missing (idempotent, like bootstrap.sh).
#
#   scripts/fuzz.sh [seconds per target] [target ...]
#
# FUZZ_JOBS targets run at a time (default 1); the build uses
# CMAKE_BUILD_PARALLEL_LEVEL compile jobs (default 3: the machine is shared
# and the instrumented engine is heavy to compile). New inputs that grow coverage
# are kept in build/fuzz/corpus/<target>/ (the seeds in tests/fuzz/corpus/
# are only read); a crash leaves its reproducer in build/fuzz/artifacts/
# <target>/ and makes the script fail. `seeds` as the only argument rewrites
# the seed corpora instead (fuzz_make_seeds).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
log() { printf '[fuzz] %s\n' "$*" >&2; }

# 1. The toolchain: clang-14 with the sanitizer and libFuzzer runtimes.
APT_INSTALL_TAG=fuzz scripts/apt-install.sh clang-14 libclang-rt-14-dev

# 2. The build (only what this call runs, so other runs of built targets go on).
build=build/fuzz
build_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVIDUVURAR_BUILD_FUZZ=ON -DVIDUVURAR_BUILD_TESTS=OFF -DVIDUVURAR_BUILD_PYTHON=OFF >/dev/null
fi

if [ "${1:-}" = seeds ]; then
  cmake --build "$build" -j "$build_jobs" --target fuzz_make_seeds
  "$build/tests/fuzz/fuzz_make_seeds" tests/fuzz/corpus
  log "seed corpora rewritten in tests/fuzz/corpus/"
  exit 0
fi

# 3. The runs.
seconds="${1:-60}"
shift || true
target_list() { sed -n "/^set($1/,/^)/{/^  /s/^ *//p}" tests/fuzz/targets.cmake; }
mapfile -t all < <(target_list VIDUVURAR_FUZZ_TARGETS)
mapfile -t storage < <(target_list VIDUVURAR_FUZZ_STORAGE_TARGETS)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
jobs="${FUZZ_JOBS:-1}"
# The storage targets link without the SQL layers: they are built first and
# run while the rest builds.
first=()
rest=()
for t in "${targets[@]}"; do
  if [[ " ${storage[*]} " == *" $t "* ]]; then first+=("$t"); else rest+=("$t"); fi
done

run_one() {
  local t="$1" work="$build/corpus/$1" art="$build/artifacts/$1/"
  mkdir -p "$work" "$art"
  log "$t: fuzzing for ${seconds}s"
  if ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$art" "$work" "tests/fuzz/corpus/$t" >"$build/$t.log" 2>&1; then
    log "$t: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$t.log" | grep -o '[0-9]*$') runs)"
  else
    log "$t: FINDING, see $build/$t.log and $art"
    return 1
  fi
}

status=0
pids=()
# Starts runs of the given targets, at most `jobs` at a time.
run_queue() {
  for t in "$@"; do
    if ((${#pids[@]} >= jobs)); then
      wait "${pids[0]}" || status=1
      pids=("${pids[@]:1}")
    fi
    run_one "$t" &
    pids+=($!)
  done
}
build_targets() { cmake --build "$build" -j "$build_jobs" --target "${@/#/fuzz_}"; }

if ((${#first[@]})); then build_targets "${first[@]}"; fi
rest_build=
if ((${#rest[@]})); then
  build_targets "${rest[@]}" &
  rest_build=$!
fi
run_queue "${first[@]}"
if [ -n "$rest_build" ]; then
  if wait "$rest_build"; then
    run_queue "${rest[@]}"
  else
    log "build failed: ${rest[*]}"
    status=1
  fi
fi
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
