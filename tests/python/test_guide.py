"""Runs every ```python block of the user guide (docs/guide.md).

Each block is a complete program: it runs in a fresh interpreter (so handles,
open files and thread state never leak from one block to the next) inside an
empty temporary folder, and passes when it exits normally. A guide whose
examples stop being true fails here, naming the block by its section and line.
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import pytest

GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"
_FENCE = re.compile(r"^```python\n(.*?)^```\n", re.S | re.M)


def _blocks() -> list[tuple[str, str]]:
    text = GUIDE.read_text(encoding="utf-8")
    blocks = []
    for m in _FENCE.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        headings = re.findall(r"^#+ (.+)$", text[: m.start()], re.M)
        section = headings[-1] if headings else "intro"
        blocks.append((f"{section} (line {line})", m.group(1)))
    return blocks


BLOCKS = _blocks()


def test_guide_has_examples():
    # The fence pattern must keep finding the blocks; an empty list would
    # make every other test here vanish silently.
    assert len(BLOCKS) >= 20


@pytest.mark.parametrize("source", [b[1] for b in BLOCKS], ids=[b[0] for b in BLOCKS])
def test_guide_example(source: str, tmp_path: pathlib.Path):
    done = subprocess.run(
        [sys.executable, "-c", source],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, f"example failed:\n{source}\n--- stderr ---\n{done.stderr}"
