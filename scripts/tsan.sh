#!/usr/bin/env bash
# The GoogleTest suites and the threaded Python tests under ThreadSanitizer,
# in a build tree of their own (build/tsan, GCC, -O1 -g1).
#
# Part 1: the GoogleTest suites, which hold the threaded tests (readers
# beside the writer, the worker pool, cross-thread cancellation), against the
# instrumented engine. TSAN_ALL=1 builds and runs every ctest entry of the
# default run instead (the durability suites and fuzz corpus replays too; the
# "slow" label stays out); TSAN_TESTS=<ctest -R regex> picks entries.
# Part 2: the Python tests that start threads (TSAN_PYTHON_TESTS, pytest node
# ids) against the instrumented extension, loaded from build/tsan/pkg into the
# uninstrumented interpreter with libtsan preloaded. Among them
# test_shared_connections.py: several engine connections over one open
# database, each on its own thread, through the test-only module
# _shared_connections (built here too), with a few seeds of the interleaved
# and the free mode of tests/pgdiff/conns.py. The interpreter's own accesses
# are not instrumented, so TSan sees only our module's side of a race; what
# libtbb and glibc do out of its sight is muted by scripts/tsan.supp (every
# entry there says why; none names our code).
#
# `scripts/tsan.sh python <arguments>` builds nothing and runs no suite: it
# runs the interpreter as part 2 does (e.g. `tests/pgdiff/conns.py --free
# --seeds 0:4`; make pgdiff PGDIFF_TSAN=1 goes through it), over the
# build tree that an earlier run left.
#
# Default run on a shared 8-core machine with JOBS=2, the tree already built:
# nine to fifteen minutes with the machine's load (test_storage seven to twelve,
# test_sql four to seven, side by side; the Python part two to three). Building
# build/tsan from nothing is about half an hour more.
#
# Any report makes its process exit non-zero (TSAN_OPTIONS halt_on_error=0,
# exitcode=66: the run goes on to show every report, then fails). Both parts
# run even when the first fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"
py="$root/.venv/bin/python"
build="$root/build/tsan"
export TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=7 ${TSAN_EXTRA_OPTIONS:-}"
# The uninstrumented interpreter with the instrumented modules of build/tsan,
# all loaded at start (scripts/tsan-site/sitecustomize.py says why).
tsan_python() {
  LD_PRELOAD="$(c++ -print-file-name=libtsan.so)" PYTHONPATH="$build/pkg:$root/scripts/tsan-site" \
    VIDUVURAR_PROBE_DIR="$build/tests/python" "$py" "$@"
}
if [ "${1:-}" = python ]; then
  shift
  tsan_python "$@"
  exit
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DVIDUVURAR_SANITIZE=thread -DVIDUVURAR_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$py" >/dev/null || exit 1
if [ -n "${TSAN_ALL:-}" ]; then
  cmake --build "$build" -j "$jobs" || exit 1
  tests="${TSAN_TESTS:-.}"
else
  cmake --build "$build" -j "$jobs" --target test_common test_storage test_sql _core _binding_probe \
    _shared_connections || exit 1
  tests="${TSAN_TESTS:-^test_(common|storage|sql)(_part[0-9]+)?\$}"
fi
mkdir -p "$build/pkg/viduvurar"
# New files, not rewritten ones: a process still running from this tree (a
# `tsan.sh python` run) keeps the module it mapped instead of faulting on it.
cp --remove-destination python/viduvurar/*.py "$build"/src/python/_core*.so "$build/pkg/viduvurar/"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -LE slow -R "$tests") || status=1

# The Python tests that start threads of their own: whole files, and the
# tests elsewhere that trip a token from a timer thread while a query runs.
python_tests="${TSAN_PYTHON_TESTS:-tests/python/test_cancel_token.py tests/python/test_database.py tests/python/test_module.py tests/python/test_binding.py tests/python/test_concurrent_databases.py
  tests/python/test_shared_connections.py
  tests/python/test_json_limits.py::test_json_valid_of_100_mb_stops_soon_after_the_token_trips
  tests/python/test_json_function_aggregates.py::test_a_tripped_token_stops_a_folded_walk
  tests/python/test_sql_decorrelated.py::test_stored_row_filter_stops_on_a_tripped_token
  tests/python/test_sql_joins.py::test_a_join_without_key_pairs_stops_when_cancelled
  tests/python/test_sql_correlated.py::test_a_correlated_exists_stops_when_cancelled}"
tsan_python -c 'import sys, viduvurar._core as m; sys.exit(0 if m.__file__.startswith(sys.argv[1]) \
  else "the instrumented run imported " + m.__file__)' "$build/pkg/" || status=1
# pytest captures what a test writes to stderr, so the reports go to files.
rm -f "$build"/tsan-python-report.*
export TSAN_OPTIONS="$TSAN_OPTIONS log_path=$build/tsan-python-report"
# shellcheck disable=SC2086
tsan_python -m pytest -p no:cacheprovider -q $python_tests || status=1
if compgen -G "$build/tsan-python-report.*" >/dev/null; then
  cat "$build"/tsan-python-report.*
  status=1
fi
exit $status
