#!/usr/bin/env bash
# Runs every default test suite: the GoogleTest binaries through ctest, then
# pytest. Each runner prints its own summary; the exit status is non-zero when
# any suite failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"
status=0
# Twice as many ctest entries as cores (CTEST_JOBS=N picks N): the crash and
# durability entries wait on their child processes and on fsync for much of
# their time, and with one entry per core those waits leave a core idle.
(cd build/py && ctest --output-on-failure -j "${CTEST_JOBS:-$((jobs * 2))}" -LE slow) || status=1
# The counts of the durability suites (kills, cut points, faults, records).
grep -hE '^(crash|power loss|I/O faults): ' build/py/Testing/Temporary/LastTest.log 2>/dev/null || true
# The Python suites spread over as many pytest-xdist workers as the run has
# cores (PYTEST_WORKERS=N picks N; 0 runs them in this one process); each
# test keeps its own temporary folder and ports.
VIDUVURAR_PROBE_DIR="$root/build/py/tests/python" .venv/bin/python -m pytest -n "${PYTEST_WORKERS:-$jobs}" tests/python tests/scripts tests/sql || status=1
exit $status
