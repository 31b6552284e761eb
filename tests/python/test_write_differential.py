"""Random write workloads on viduvurar (parameters, literals, the general
executors) and on sqlite3, compared statement by statement (write_workload.py).

Seeds 0..9 run here. VIDUVURAR_DIFF_SEEDS=N runs seeds 0..N-1 instead, or
FROM:TO seeds FROM..TO-1; VIDUVURAR_DIFF_STEPS sets the statements per case.
A failure names the seed, the disagreement and the statements that led to it."""
import os

import pytest

from write_workload import run_case


def seeds():
    given = os.environ.get("VIDUVURAR_DIFF_SEEDS")
    if not given:
        return range(10)
    low, _, high = given.rpartition(":")
    return range(int(low or 0), int(high))


STEPS = int(os.environ.get("VIDUVURAR_DIFF_STEPS", "120"))


@pytest.mark.parametrize("seed", seeds())
def test_write_workload_matches_sqlite(seed, tmp_path):
    run_case(seed, str(tmp_path), steps=STEPS)


# Cases that once disagreed, with the statements it took: each reproduces a
# fault that is fixed.
REGRESSIONS = [
    # Two RESTRICT children of one deleted row: the child named in the error
    # followed the catalog's hash order, which the general database's extra
    # tables change.
    (10130, 250),
]


@pytest.mark.parametrize("seed,steps", REGRESSIONS)
def test_write_workload_regressions(seed, steps, tmp_path):
    run_case(seed, str(tmp_path), steps=steps)
