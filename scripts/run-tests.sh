#!/usr/bin/env bash
# Runs every default test suite: the GoogleTest binaries through ctest and the
# Python suites through pytest, side by side. Both spend much of their time
# waiting (fsync, child processes, servers on 127.0.0.1), so on a machine of
# few cores the two together take about as long as the longer one alone
# instead of the sum. pytest's output is held in a file and printed after
# ctest's, so each runner's report reads whole; the exit status is non-zero
# when any suite failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"
pytest_log="$(mktemp "${TMPDIR:-/tmp}/viduvurar-pytest.XXXXXX")"
trap 'rm -f "$pytest_log"' EXIT
# The Python suites spread over as many pytest-xdist workers as the run has
# cores (PYTEST_WORKERS=N picks N; 0 runs them in this one process); each
# test keeps its own temporary folder and ports.
VIDUVURAR_PROBE_DIR="$root/build/py/tests/python" .venv/bin/python -m pytest -n "${PYTEST_WORKERS:-$jobs}" \
  tests/python tests/scripts tests/sql > "$pytest_log" 2>&1 &
pytest_pid=$!
status=0
(cd build/py && ctest --output-on-failure -j "$jobs" -LE slow) || status=1
# The counts of the durability suites (kills, cut points, faults, records).
grep -hE '^(crash|power loss|I/O faults): ' build/py/Testing/Temporary/LastTest.log 2>/dev/null || true
wait "$pytest_pid" || status=1
cat "$pytest_log"
exit $status
