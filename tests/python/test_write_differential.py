"""Random write workloads on viduvurar (parameters, literals, the general
executors) and on sqlite3, compared statement by statement (write_workload.py).

A fixed set of seeds runs here; VIDUVURAR_DIFF_SEEDS=N runs seeds 0..N-1
instead, and VIDUVURAR_DIFF_STEPS sets the statements per case."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from write_workload import run_case  # noqa: E402

SEEDS = list(range(int(os.environ["VIDUVURAR_DIFF_SEEDS"]))) if "VIDUVURAR_DIFF_SEEDS" in os.environ \
    else list(range(10))
STEPS = int(os.environ.get("VIDUVURAR_DIFF_STEPS", "120"))


@pytest.mark.parametrize("seed", SEEDS)
def test_write_workload_matches_sqlite(seed, tmp_path):
    run_case(seed, str(tmp_path), steps=STEPS)
