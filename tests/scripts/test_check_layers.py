"""The layer checker of scripts/check-layers.py, run on small trees of its own."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

README = """# demo

## Contributing

<!-- layers -->
- `base` — the bottom
- `low` + `low/sub`
- `left`, `right` — independent
- `top`
- `future` — listed before it exists
<!-- /layers -->
"""


def run(tmp_path, files, readme=README):
    (tmp_path / "README.md").write_text(readme)
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    stamp = tmp_path / "ok.stamp"
    done = subprocess.run(
        [sys.executable, str(SCRIPT), "--root", str(tmp_path), "--stamp", str(stamp)],
        capture_output=True,
        text=True,
    )
    return done.returncode, done.stderr, stamp.exists()


ACCEPTED = {
    "downward and same-layer includes": {
        "src/base/a.hpp": "#pragma once\n",
        "src/low/b.hpp": '#include "base/a.hpp"\n#include "low/c.hpp"\n',
        "src/low/c.hpp": '#include "low/sub/d.hpp"\n',
        "src/low/sub/d.hpp": '#include "low/sub/e.hpp"\n#include "base/a.hpp"\n',
        "src/low/sub/e.hpp": '#include "base/a.hpp"\n',
        "src/top/e.cpp": '#include "left/f.hpp"\n#include "right/g.hpp"\n#include "low/b.hpp"\n',
        "src/left/f.hpp": '#include "low/sub/d.hpp"\n#include "f_impl.h"\n',
        "src/left/f_impl.h": "",
        "src/right/g.hpp": "#include <fmt/format.h>\n#include \"openssl/evp.h\"\n",
    },
    "tests, benchmarks and examples include anything": {
        "src/base/a.hpp": "",
        "src/top/e.hpp": "",
        "tests/base/t.cpp": '#include "top/e.hpp"\n',
        "bench/b.cpp": '#include "top/e.hpp"\n',
        "examples/x.cpp": '#include "top/e.hpp"\n',
    },
    "commented-out and conditional text is not an include": {
        "src/base/a.hpp": '// #include "top/e.hpp"\n',
        "src/top/e.hpp": "",
    },
}


@pytest.mark.parametrize("files", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepts(tmp_path, files):
    rc, err, stamped = run(tmp_path, files)
    assert (rc, err) == (0, "")
    assert stamped


REJECTED = [
    (
        "upward include",
        {"src/low/b.cpp": '#include "top/e.hpp"\n', "src/top/e.hpp": ""},
        ['src/low/b.cpp:1: includes "top/e.hpp": layer low may not include layer top, which is above it'],
    ),
    (
        "upward include of a header that does not exist",
        {"src/base/a.hpp": '\n#include "future/x.hpp"\n'},
        ["src/base/a.hpp:2:", "layer base may not include layer future"],
    ),
    (
        "a sub-directory of a joined layer reaching up",
        {"src/low/sub/d.hpp": '#include "left/f.hpp"\n', "src/left/f.hpp": ""},
        ["layer low/sub may not include layer left"],
    ),
    (
        "independent layers on one line",
        {"src/left/f.cpp": '#include "right/g.hpp"\n', "src/right/g.hpp": ""},
        ["layers left and right are independent"],
    ),
    (
        "a directory missing from the list",
        {"src/base/a.hpp": "", "src/newcomer/n.cpp": '#include "base/a.hpp"\n'},
        ["src/newcomer is not a layer: add it to the layer list in README.md"],
    ),
    (
        "an include of an unlisted directory",
        {"src/top/e.cpp": '#include "top/nested/h.hpp"\n'},
        ["from src/top/nested, which is not a layer"],
    ),
    (
        "a cycle between the directories of one joined layer",
        {"src/low/c.hpp": '#include "low/sub/d.hpp"\n', "src/low/sub/d.hpp": '#include "low/c.hpp"\n'},
        [
            "include cycle among src/low, src/low/sub",
            "src/low/c.hpp:1 (low -> low/sub)",
            "src/low/sub/d.hpp:1 (low/sub -> low)",
        ],
    ),
    (
        "a relative include that climbs into a higher layer",
        {"src/low/b.cpp": '#include "../top/e.hpp"\n', "src/top/e.hpp": ""},
        ["layer low may not include layer top"],
    ),
]


@pytest.mark.parametrize("files,messages", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejects_naming_file_and_layers(tmp_path, files, messages):
    rc, err, stamped = run(tmp_path, files)
    assert rc == 1
    assert not stamped
    for m in messages:
        assert m in err


def test_every_violation_is_reported(tmp_path):
    rc, err, _ = run(
        tmp_path,
        {
            "src/base/a.hpp": '#include "low/b.hpp"\n#include "top/e.hpp"\n',
            "src/low/b.hpp": "",
            "src/top/e.hpp": "",
            "src/stray/s.cpp": "",
        },
    )
    assert rc == 1
    assert err.count("may not include") == 2
    assert "src/stray is not a layer" in err


@pytest.mark.parametrize(
    "readme,message",
    [
        ("# no list here\n", "no layer list"),
        ("<!-- layers -->\n- `a`\n- `a`\n<!-- /layers -->\n", "listed twice"),
    ],
    ids=["missing list", "duplicate layer"],
)
def test_rejects_a_broken_list(tmp_path, readme, message):
    rc, err, stamped = run(tmp_path, {"src/a/x.hpp": ""}, readme=readme)
    assert rc == 1 and not stamped
    assert message in err


def test_repository_follows_its_own_order():
    done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
