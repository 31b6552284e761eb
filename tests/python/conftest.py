import importlib.util
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def probe():
    """The test-only module over the binding layer, from the build tree.

    `make test` builds it and sets VIDUVURAR_PROBE_DIR, so there a missing
    module fails the tests; a bare pytest run without a build skips them.
    """
    required = os.environ.get("VIDUVURAR_PROBE_DIR")
    folder = pathlib.Path(required) if required else ROOT / "build" / "py" / "tests" / "python"
    found = sorted(folder.glob("_binding_probe*.so"))
    if not found:
        if required:
            pytest.fail(f"_binding_probe is not built in {folder}")
        pytest.skip("_binding_probe is not built (make build)")
    spec = importlib.util.spec_from_file_location("_binding_probe", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
