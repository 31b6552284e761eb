"""All-or-nothing writes: the seeded model-based workload of
atomic_workload.py for a handful of seeds.

VIDUVURAR_ATOMIC_SEEDS=FROM:TO and VIDUVURAR_ATOMIC_STEPS run other seeds
and lengths; the long runs go through `python tests/python/atomic_workload.py
--seeds FROM:TO --steps N` by hand."""
import os

import pytest

from atomic_workload import run_case


def seeds():
    low, _, high = os.environ.get("VIDUVURAR_ATOMIC_SEEDS", "0:6").rpartition(":")
    return range(int(low or 0), int(high))


STEPS = int(os.environ.get("VIDUVURAR_ATOMIC_STEPS", "120"))


@pytest.mark.parametrize("seed", seeds())
def test_failed_statements_leave_nothing(seed, tmp_path):
    run_case(seed, str(tmp_path), steps=STEPS)
