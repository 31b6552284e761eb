"""The test-only extension modules of the build tree under test, and the key
file rewrite one of them offers."""
import importlib.util
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_tests_dir():
    """The tests folder of the build tree under test: the parent of
    VIDUVURAR_PROBE_DIR, which `make test` and `make sanitize` point at their
    own tree (build/py, build/asan), else build/py."""
    required = os.environ.get("VIDUVURAR_PROBE_DIR")
    return pathlib.Path(required).parent if required else ROOT / "build" / "py" / "tests"


def load_test_module(name):
    """A test-only extension module from the build tree.

    `make test` builds it and sets VIDUVURAR_PROBE_DIR, so there a missing
    module fails the tests; a bare pytest run without a build skips them.
    """
    required = os.environ.get("VIDUVURAR_PROBE_DIR")
    folder = build_tests_dir() / "python"
    found = sorted(folder.glob(f"{name}*.so"))
    if not found:
        if required:
            pytest.fail(f"{name} is not built in {folder}")
        pytest.skip(f"{name} is not built (make build)")
    spec = importlib.util.spec_from_file_location(name, found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_probe = []


def use_cheapest_kdf(path, key):
    """Rewrites the key file of the closed database at `path` (opened with
    `key`) to derive its KEK at the lowest Argon2id costs an open accepts, for
    the tests that open one file many times and are not about key derivation:
    every open derives the KEK again at the costs its key file names (0.1 s at
    "iot"). The database's data, keys and flags stay as they were. Without a
    build tree (a bare pytest run) the file keeps its costs."""
    if not _probe:
        try:
            _probe.append(load_test_module("_binding_probe"))
        except pytest.skip.Exception:
            _probe.append(None)
    if _probe[0] is not None:
        _probe[0].use_cheapest_kdf(str(path), key)
