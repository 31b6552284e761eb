"""The checker of scripts/check-try-in-init.py, run on small trees of its own."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-try-in-init.py"


def run(tmp_path, body):
    (tmp_path / "src").mkdir(exist_ok=True)
    (tmp_path / "src" / "a.cpp").write_text("Result<int, E> f() {\n" + body + "\n}\n")
    stamp = tmp_path / "ok.stamp"
    done = subprocess.run(
        [sys.executable, str(SCRIPT), "--root", str(tmp_path), "--stamp", str(stamp)],
        capture_output=True,
        text=True,
    )
    return done.returncode, done.stderr, stamp.exists()


# Each of these leaks what was built before the VIDU_TRY when it returns.
REFUSED = [
    "return Node{VIDU_TRY(a()), VIDU_TRY(b())};",
    "return Node{std::move(left), VIDU_TRY(b())};",
    "return Expr{ex::Op{x.op,\n    VIDU_TRY(b())}};",
    "out.push_back(Assignment{a.column, reads ? a.value : VIDU_TRY(b())});",
    "Outer o{name, Inner{VIDU_TRY(b())}};",
    "Pair p = {copy, VIDU_TRY(b())};",
    "g({s, VIDU_TRY(b())});",
    "auto l = [&] { return Node{s, VIDU_TRY(b())}; };",
]

# Nothing is built before the VIDU_TRY, or the language cleans up what was.
ACCEPTED = [
    "return Node{VIDU_TRY(a()), n.op};",
    "Box<Expr> r = VIDU_TRY(b());\nreturn Node{std::move(left), std::move(r)};",
    "return Node(std::move(left), VIDU_TRY(b()));",
    "f(copy, VIDU_TRY(b()));",
    "if (x) { y = 1, VIDU_TRY(b()); }",
    "for (auto& e : list) { VIDU_TRY(b()); }",
    "switch (k) { case K::A: { VIDU_TRY(b()); } }",
    "auto l = [&]() -> Result<void, E> { VIDU_TRY(b()); return {}; };",
    "auto m = [&] { VIDU_TRY(b()); return 1; };",
    "return Node{s, [&]() -> Result<int, E> { return VIDU_TRY(b()); }};",
    '// Node{s, VIDU_TRY(b())}\nconst char* t = "Node{s, VIDU_TRY(b())}";',
    "else { x = 1; VIDU_TRY(b()); }",
]


@pytest.mark.parametrize("body", REFUSED)
def test_refuses_a_try_after_another_element(tmp_path, body):
    code, err, stamped = run(tmp_path, body)
    assert code == 1 and not stamped
    assert "src/a.cpp:" in err and "braced initialiser" in err


@pytest.mark.parametrize("body", ACCEPTED)
def test_accepts_safe_forms(tmp_path, body):
    code, err, stamped = run(tmp_path, body)
    assert (code, err, stamped) == (0, "", True)


def test_reports_the_line_of_the_try(tmp_path):
    _, err, _ = run(tmp_path, "int a = 0;\nreturn Node{\n  left,\n  VIDU_TRY(b())};")
    assert "src/a.cpp:5:" in err


def test_the_engine_sources_pass():
    root = SCRIPT.parents[1]
    done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
