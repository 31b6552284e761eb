import subprocess
import sys

import pytest

import viduvurar
from viduvurar import _core

EXCEPTIONS = [
    ("EncryptionError", "Wrong passphrase/key, failed key unwrap, or access to a forgotten region."),
    ("IntegrityError", "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null)."),
    ("OperationalError", "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit)."),
    ("ProgrammingError", "API misuse: missing object, malformed query, or out-of-order transaction call."),
    ("DataError", "Invalid value, type mismatch, overflow, or out-of-range data."),
    ("NotSupportedError", "Unsupported feature, format version, cipher, or KDF."),
    ("LlmError", "LLM client backend, HTTP, or transport failure."),
    ("AgentError", "Agent loop, proposal, or verification failure."),
]


def test_version_doc_and_all_order():
    import importlib.metadata

    assert viduvurar.__version__ == "2.7.0"
    assert importlib.metadata.version("viduvurar") == "2.7.0"  # the package metadata agrees
    assert _core.__doc__ == ""
    assert _core.__all__[0] == "__version__"
    assert _core.__all__[1:10] == ["ReduvezError"] + [name for name, _ in EXCEPTIONS]
    assert "recovery" not in _core.__all__ and "storage_error" not in _core.__all__


def test_base_exception():
    base = viduvurar.ReduvezError
    assert base.__mro__ == (base, Exception, BaseException, object)
    assert base.__doc__ == "Base class for every error raised by Reduvez."
    assert base.__module__ == "viduvurar"


@pytest.mark.parametrize("name,doc", EXCEPTIONS)
def test_exception_classes(name, doc):
    cls = getattr(viduvurar, name)
    assert cls.__mro__ == (cls, viduvurar.ReduvezError, Exception, BaseException, object)
    assert cls.__module__ == "viduvurar"
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    err = cls("boom")
    assert err.args == ("boom",) and str(err) == "boom"


def test_agent_error_class_attributes():
    assert viduvurar.AgentError.recovery is None
    assert viduvurar.AgentError.storage_error is None


def test_import_in_fresh_interpreter_has_no_side_effects(tmp_path):
    # Import opens no file in the working directory and starts no thread.
    code = (
        "import threading, viduvurar; "
        "assert threading.active_count() == 1; "
        "print(viduvurar.__version__)"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "2.7.0"
    assert list(tmp_path.iterdir()) == []


def test_second_module_object_shares_the_types():
    # Each module object made from the definition gets its own namespace and
    # __all__, while the type objects are the process's, created once.
    import importlib.util

    spec = importlib.util.find_spec("viduvurar._core")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not _core and other.__all__ is not _core.__all__
    assert other.__all__ == _core.__all__ and other.__doc__ == ""
    for name in _core.__all__[1:]:
        mine, theirs = getattr(other, name), getattr(_core, name)
        if isinstance(theirs, type):
            assert mine is theirs
        else:  # functions are made by each execution step and bound to their module
            assert mine is not theirs and mine.__self__ is other and theirs.__self__ is _core
            assert mine.__module__ == theirs.__module__ and mine.__doc__ == theirs.__doc__
    assert other.AgentError.recovery is None and other.AgentError.storage_error is None
