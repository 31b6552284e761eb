"""scripts/leak-filter.py over leak reports written the way LeakSanitizer writes them."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "leak-filter.py"

SANITIZER_NEW = "operator new(unsigned long) ../../../../src/libsanitizer/asan/asan_new_delete.cpp:95"
SANITIZER_MALLOC = "__interceptor_malloc ../../../../src/libsanitizer/asan/asan_malloc_linux.cpp:69"


def report(root, frames, kind="Direct", size=32):
    """One leak report; a frame is "function path:line", a path starting with src/ named as the
    compiler names it from root/build/asan, one starting with /src/ under root."""
    lines = ["%s leak of %d byte(s) in 1 object(s) allocated from:" % (kind, size)]
    for i, frame in enumerate(frames):
        if frame.startswith("("):
            lines.append("    #%d 0x7f00000%04x %s" % (i, i, frame))
            continue
        fn, loc = frame.rsplit(" ", 1)
        if loc.startswith("src/"):
            loc = "../../" + loc
        elif loc.startswith("/src/"):
            loc = "%s%s" % (root, loc)
        lines.append("    #%d 0x7f00000%04x in %s %s" % (i, i, fn, loc))
    return "\n".join(lines) + "\n"


def leak_section(*reports, pid=4242):
    return ("=================================================================\n"
            "==%d==ERROR: LeakSanitizer: detected memory leaks\n\n" % pid
            + "\n".join(reports)
            + "\nSUMMARY: AddressSanitizer: 999 byte(s) leaked in 9 allocation(s).\n")


def run_filter(root, text):
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], input=text,
                          capture_output=True, text=True)
    return done.returncode, done.stderr


ENGINE = ["viduvurar::sql::plan(Statement const&) src/sql/plan/planner.cpp:120:7",
          "PyObject_Vectorcall (/usr/lib/x86_64-linux-gnu/libpython3.13.so.1.0+0x1f2e3)"]
ENGINE_ABSOLUTE = ["viduvurar::sql::plan(Statement const&) /src/sql/plan/planner.cpp:120:7"]
INTERPRETER_ONLY = ["PyLong_FromLong Objects/longobject.c:310", "_PyEval_EvalFrameDefault Python/ceval.c:812"]
# A function inlined into another is named by its bare name.
ADD_FUNCTION = "viduvurar::python::add_function(_object*, MethodSpec const&) src/python/binding/object.cpp:118"
BINDING_KEEP_INLINED = ["keep src/python/binding/object.cpp:20", "method_def src/python/binding/object.cpp:24",
                        ADD_FUNCTION]
# The definition of a module function, made in add_function itself.
BINDING_FUNCTION_DEF = [ADD_FUNCTION, "init_module src/python/module.cpp:60"]
# Made further in by a call add_function makes: not one of its definitions.
BELOW_ADD_FUNCTION = ["PyCMethod_New Objects/methodobject.c:50",
                      "viduvurar::python::make_function(_object*, PyMethodDef*) src/python/binding/object.cpp:100",
                      ADD_FUNCTION]
BINDING_KEEP = ["viduvurar::python::(anonymous namespace)::keep(std::__cxx11::basic_string<char>) "
                "src/python/binding/object.cpp:20:47",
                "viduvurar::python::type_object(ClassCell&, ClassSpec const&, int, void (*)(_object*)) "
                "src/python/binding/object.cpp:62"]
# A docstring's text, built in docstring() and kept through a method table.
BINDING_DOC = ["std::__cxx11::basic_string<char>::_M_create(unsigned long&, unsigned long) "
               "/usr/include/c++/12/bits/basic_string.tcc:141",
               "viduvurar::python::docstring(char const*, std::string_view, bool, char const*) "
               "src/python/binding/build.cpp:88",
               "viduvurar::python::(anonymous namespace)::method_def(MethodSpec const&, bool) "
               "src/python/binding/object.cpp:24",
               "viduvurar::python::(anonymous namespace)::method_table(std::span<MethodSpec const>) "
               "src/python/binding/object.cpp:32"]
# A dictionary key made by PyDict_SetItemString, which interns it (immortal).
INTERNED_KEY = ["PyUnicode_New Objects/unicodeobject.c:1329",
                "unicode_decode_utf8 Objects/unicodeobject.c:4910",
                "PyDict_SetItemString Objects/dictobject.c:4918",
                "viduvurar::python::DictBuilder::object(char const*, _object*) src/python/binding/build.cpp:8",
                "report_to_dict src/python/db/database_maintenance.cpp:51"]
# The value set beside it is the binding's to release.
DICT_VALUE = ["PyLong_FromUnsignedLongLong Objects/longobject.c:1400",
              "viduvurar::python::DictBuilder::u64(char const*, unsigned long) src/python/binding/build.cpp:22",
              "report_to_dict src/python/db/database_maintenance.cpp:51"]
# src/ of another tree (the sanitizer runtime's own sources) is not ours.
FOREIGN_SRC = ["__lsan::Allocate ../../../../src/libsanitizer/lsan/lsan_allocator.cpp:60",
               "(/lib/x86_64-linux-gnu/libc.so.6+0x29d90)"]

CASES = [
    # (stacks, reports kept)
    ([ENGINE], 1),
    ([ENGINE_ABSOLUTE], 1),
    ([INTERPRETER_ONLY], 0),
    ([BINDING_KEEP], 0),
    ([BINDING_KEEP_INLINED], 0),
    ([BINDING_FUNCTION_DEF], 0),
    ([BELOW_ADD_FUNCTION], 1),
    ([BINDING_DOC], 0),
    ([INTERNED_KEY], 0),
    ([DICT_VALUE], 1),
    ([FOREIGN_SRC], 0),
    ([INTERPRETER_ONLY, BINDING_KEEP, ENGINE, INTERNED_KEY, ENGINE], 2),
]


@pytest.mark.parametrize("stacks,kept", CASES)
def test_keeps_the_reports_with_an_engine_frame(tmp_path, stacks, kept):
    reports = [report(tmp_path, [SANITIZER_NEW] + s) for s in stacks]
    code, err = run_filter(tmp_path, "before\n" + leak_section(*reports) + "after\n")
    assert code == (1 if kept else 0)
    assert err.count("leak of 32 byte(s)") == kept
    assert err.count("planner.cpp:120") + err.count("make_function") + err.count("build.cpp:22") == kept
    assert "leak-filter: %d leak report(s)" % kept in err
    # The lines around the section pass, the section's own header and summary do not.
    assert err.startswith("before\nafter\n")
    assert "LeakSanitizer: detected" not in err and "SUMMARY" not in err and "=====" not in err


def test_an_indirect_leak_and_the_last_report_before_the_summary_count(tmp_path):
    text = leak_section(report(tmp_path, [SANITIZER_MALLOC] + INTERPRETER_ONLY),
                        report(tmp_path, [SANITIZER_MALLOC] + ENGINE, kind="Indirect", size=7))
    text = text.replace("\n\nSUMMARY", "\nSUMMARY")
    code, err = run_filter(tmp_path, text)
    assert code == 1
    assert "Indirect leak of 7 byte(s)" in err and "(7 byte(s))" in err and "1 without such a frame dropped" in err


def test_other_sanitizer_errors_pass_through_and_fail(tmp_path):
    for line in ["==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020",
                 "src/sql/exec/row.cpp:12:5: runtime error: signed integer overflow"]:
        code, err = run_filter(tmp_path, "=================\n" + line + "\n")
        assert code == 1
        assert err == "=================\n" + line + "\n" + err.splitlines(True)[-1]


def test_wraps_a_command_and_keeps_its_exit_status(tmp_path):
    section = leak_section(report(tmp_path, [SANITIZER_NEW] + INTERPRETER_ONLY))
    child = ("import sys; print('out'); sys.stderr.write(%r); sys.exit(3)" % ("progress\n" + section))
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(tmp_path), "--", sys.executable, "-c", child],
                          capture_output=True, text=True)
    assert done.returncode == 3
    assert done.stdout == "out\n"
    assert done.stderr.startswith("progress\nleak-filter: 0 leak report(s)")

    engine = leak_section(report(tmp_path, [SANITIZER_NEW] + ENGINE))
    child = "import sys; sys.stderr.write(%r)" % engine
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(tmp_path), "--", sys.executable, "-c", child],
                          capture_output=True, text=True)
    assert done.returncode == 1 and "planner.cpp:120" in done.stderr
