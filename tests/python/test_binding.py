"""The binding layer under the module: argument parsing, conversions with
their argument notes, pending errors, exception rendering, the call guard,
borrow words and constructor-less classes (through the test-only module
_binding_probe)."""

import threading
import weakref

import numpy
import pytest

import viduvurar

ABSENT = ...
OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "func,args,kwargs,result",
    [
        ("signature_probe", (), {"key": "k"}, (ABSENT, "k", ABSENT)),
        ("signature_probe", ("p",), {"key": "k", "create": None}, ("p", "k", None)),
        ("signature_probe", (), {"path": "p", "key": "k"}, ("p", "k", ABSENT)),
        ("positional_probe", (1, 2), {}, (1, 2, ABSENT)),
        ("positional_probe", (), {"b": 2, "a": 1, "c": 3}, (1, 2, 3)),
    ],
)
def test_arguments_by_position_and_keyword(probe, func, args, kwargs, result):
    assert getattr(probe, func)(*args, **kwargs) == result


@pytest.mark.parametrize(
    "func,args,kwargs,message",
    [
        ("signature_probe", (), {}, "signature_probe() missing 1 required keyword-only argument: 'key'"),
        ("signature_probe", ("p", "k"), {}, "signature_probe() takes from 0 to 1 positional arguments but 2 were given"),
        ("signature_probe", (), {"key": 1, "other": 2}, "signature_probe() got an unexpected keyword argument 'other'"),
        ("positional_probe", (), {}, "positional_probe() missing 2 required positional arguments: 'a' and 'b'"),
        ("positional_probe", (1,), {}, "positional_probe() missing 1 required positional argument: 'b'"),
        ("positional_probe", (1, 2, 3, 4), {}, "positional_probe() takes from 2 to 3 positional arguments but 4 were given"),
        ("positional_probe", (1, 2), {"a": 3}, "positional_probe() got multiple values for argument 'a'"),
        ("no_args", (1,), {}, "no_args() takes 0 positional arguments but 1 was given"),
        ("no_args", (), {"x": 1}, "no_args() got an unexpected keyword argument 'x'"),
    ],
)
def test_argument_errors(probe, func, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(probe, func)(*args, **kwargs)
    assert str(info.value) == message


def test_functions_are_bound_to_the_module(probe):
    f = probe.signature_probe
    assert f.__self__ is probe
    assert f.__module__ == probe.__name__
    assert f.__text_signature__ == "(path=None, *, key, create=None)"
    assert f.__doc__ is None


@pytest.mark.parametrize(
    "kind,value,result",
    [
        ("text", "héllo", "héllo"),
        ("bool", True, True),
        ("bool", False, False),
        ("bool", numpy.True_, True),
        ("bool", numpy.False_, False),
        ("i64", 2**63 - 1, 2**63 - 1),
        ("i64", -(2**63), -(2**63)),
        ("i64", Index(7), 7),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("u32", 4294967295, 4294967295),
        ("u32", Index(0), 0),
        ("f64", 1, 1.0),
        ("f64", 2.5, 2.5),
        ("f64", Floaty(), 2.5),
        ("f64", Index(3), 3.0),
        ("ints", (1, 2), [1, 2]),
        ("ints", [1, 2], [1, 2]),
        ("ints", b"\x01\x02", [1, 2]),
        ("ints", [Index(5)], [5]),
        ("ints", [], []),
        ("strings", ["a", "b"], ["a", "b"]),
        ("bytes", b"\x00\xff", b"\x00\xff"),
        ("bytes", bytearray(b"ab"), b"ab"),
        ("bytes", [0, 255], b"\x00\xff"),
    ],
)
def test_conversions_accept(probe, kind, value, result):
    got = probe.convert(kind, value)
    assert got == result and type(got) is type(result)


@pytest.mark.parametrize(
    "kind,value,exc,message",
    [
        ("text", 1, TypeError, "'int' object is not an instance of 'str'"),
        ("text", b"a", TypeError, "'bytes' object is not an instance of 'str'"),
        ("text", None, TypeError, "'None' is not an instance of 'str'"),
        ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("bool", None, TypeError, "'None' is not an instance of 'bool'"),
        ("u32", 4294967296, OverflowError, OUT_OF_RANGE),
        ("u32", -1, OverflowError, OUT_OF_RANGE),
        ("ints", "12", TypeError, "Can't extract `str` to `Vec`"),
        ("ints", {1, 2}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ("ints", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ("strings", "ab", TypeError, "Can't extract `str` to `Vec`"),
        ("strings", ["a", b"b"], TypeError, "'bytes' object is not an instance of 'str'"),
        ("bytes", [1, 256], OverflowError, OUT_OF_RANGE),
        ("bytes", [-1], OverflowError, OUT_OF_RANGE),
        ("bytes", "ab", TypeError, "Can't extract `str` to `Vec`"),
    ],
)
def test_conversion_errors_of_the_binding_layer(probe, kind, value, exc, message):
    with pytest.raises(exc) as info:
        probe.convert(kind, value)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'value'"]


@pytest.mark.parametrize(
    "kind,value,exc",
    [
        ("i64", 2**63, OverflowError),
        ("i64", 1.5, TypeError),
        ("u64", -1, OverflowError),
        ("u64", 2**64, OverflowError),
        ("u32", 2**64, OverflowError),
        ("f64", "1.0", TypeError),
        ("ints", [1, 2.0], TypeError),
    ],
)
def test_conversion_errors_of_the_interpreter(probe, kind, value, exc):
    # The interpreter's own exception and text, with the argument note added.
    with pytest.raises(exc) as info:
        probe.convert(kind, value)
    assert type(info.value) is exc
    assert str(info.value) != OUT_OF_RANGE
    assert info.value.__notes__ == ["while processing 'value'"]


def test_sequence_iteration_error_passes_through(probe):
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("item 1")
            return i

    # A failing length is ignored; a failing iteration is the error.
    with pytest.raises(KeyError):
        probe.convert("ints", Broken())


KINDS = [
    "EncryptionError",
    "IntegrityError",
    "OperationalError",
    "ProgrammingError",
    "DataError",
    "NotSupportedError",
    "LlmError",
    "AgentError",
]


@pytest.mark.parametrize("kind,name", list(enumerate(KINDS)))
def test_raise_kind(probe, kind, name):
    # The probe links its own copy of the binding layer, so its classes are
    # twins of the package's: same names, docstrings and shape.
    message = f"kind {kind}: é ✓"
    with pytest.raises(Exception) as info:
        probe.raise_kind(kind, message)
    cls = type(info.value)
    twin = getattr(viduvurar, name)
    assert (cls.__module__, cls.__name__, cls.__doc__) == (twin.__module__, twin.__name__, twin.__doc__)
    assert [c.__name__ for c in cls.__mro__] == [c.__name__ for c in twin.__mro__]
    assert info.value.args == (message,)
    assert str(info.value) == message


def test_panic_is_a_base_exception_and_the_interpreter_goes_on(probe):
    for _ in range(2):
        with pytest.raises(BaseException) as info:
            probe.panic("invariant broken")
        assert type(info.value) is probe.PanicException
        assert not isinstance(info.value, Exception)
        assert info.value.args == ("invariant broken",)


class StrFails(Exception):
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "exc,text",
    [
        (ValueError("bad value"), "ValueError: bad value"),
        (InterruptedError("stop"), "InterruptedError: stop"),
        (viduvurar.DataError("m"), "DataError: m"),
        (StrFails("x"), "StrFails: <exception str() failed>"),
        (ValueError("\udcff"), "ValueError: ?"),
        (KeyError("k"), "KeyError: 'k'"),
    ],
)
def test_python_exception_rendered_as_text(probe, exc, text):
    assert probe.render_exception(exc) == text


def test_borrow_word(probe):
    cell = probe.make_cell()
    # Shared borrows nest; an exclusive one conflicts with any other borrow.
    assert cell.shared(lambda: cell.shared(lambda: 5)) == 5
    cases = [
        (cell.exclusive, cell.shared, "Already mutably borrowed"),
        (cell.exclusive, cell.exclusive, "Already borrowed"),
        (cell.shared, cell.exclusive, "Already borrowed"),
    ]
    for outer, inner, message in cases:
        with pytest.raises(RuntimeError) as info:
            outer(lambda: inner(lambda: None))
        assert str(info.value) == message
    # Every borrow was given back.
    assert cell.exclusive(lambda: 1) == 1


def test_borrow_held_by_another_thread_fails_at_once(probe):
    cell = probe.make_cell()
    inside = threading.Event()
    leave = threading.Event()

    def hold():
        inside.set()
        leave.wait(10)

    t = threading.Thread(target=lambda: cell.shared(hold))
    t.start()
    try:
        assert inside.wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            cell.exclusive(lambda: None)
        assert cell.shared(lambda: 2) == 2
    finally:
        leave.set()
        t.join()
    assert cell.exclusive(lambda: 3) == 3


def test_class_without_constructor(probe):
    cls = probe.ProbeCell
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == "ProbeCell"
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == "A value with a borrow word."
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    cell = probe.make_cell()
    with pytest.raises(AttributeError):
        cell.other = 1
    with pytest.raises(TypeError):
        weakref.ref(cell)
    cls.note = "class attributes can be set"
    assert cell.note == "class attributes can be set"


def test_module_add_keeps_all_in_order(probe):
    import types

    m = types.ModuleType("m")
    probe.add_name(m, "b", 1)
    probe.add_name(m, "a", 2)
    assert m.__all__ == ["b", "a"] and (m.b, m.a) == (1, 2)
    m.__all__ = ("b",)
    with pytest.raises(TypeError):
        probe.add_name(m, "c", 3)
    assert not hasattr(m, "c")


@pytest.mark.parametrize(
    "which,cls,message",
    [
        ("storage", "EncryptionError", "incorrect passphrase or wrong key file"),
        ("sql", "DataError", "division by zero"),
    ],
)
def test_engine_error_becomes_its_mapped_exception(probe, which, cls, message):
    # The probe carries its own copy of the exception types: compare by name.
    with pytest.raises(Exception) as info:
        probe.engine_error(which)
    assert f"{type(info.value).__module__}.{type(info.value).__name__}" == f"viduvurar.{cls}"
    assert info.value.args == (message,)


def test_docstring_generated_from_the_argument_table(probe):
    assert probe.generated_doc() == "signature_probe(path=None, *, key, create=None)\n--\n\ntext"
    assert probe.ProbeCell.shared.__text_signature__ == "($self, callback)"
    assert probe.ProbeCell.shared.__doc__ is None


def test_dictionary_entry_helpers(probe):
    class BadKey(str):
        def __hash__(self):
            return hash(str(self))

        def __eq__(self, other):
            raise ValueError("no comparing")

    assert probe.dict_get({"a": 1}, "a") == 1
    assert probe.dict_get({"a": None}, "a") is Ellipsis  # None counts as absent
    assert probe.dict_get({}, "a") is Ellipsis
    with pytest.raises(ValueError, match="no comparing"):
        probe.dict_get({BadKey("a"): 1}, "a")
    assert probe.convert("take_u32", 4294967295) == 4294967295
    for kind, value, message in [("take_u32", 4294967296, "out of range integral type conversion attempted"),
                                 ("take_u32", -1, "out of range integral type conversion attempted"),
                                 ("take_u64", -1, None)]:
        with pytest.raises(OverflowError) as info:
            probe.convert(kind, value)
        if message:
            assert str(info.value) == message
