"""The README's first command runs examples/demo.py: it must keep running and show
what it promises (rows persisted across a reopen, a wrong passphrase refused)."""

import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_runs_and_shows_its_steps():
    out = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    after = lines.index("after reopening, Ada's orders:  ['item', 'total']")
    assert lines[after + 1:after + 3] == ["    ('notebook', 12.5)", "    ('difference engine', 1500.0)"]
    assert "    (12, 1, 'difference engine', 1500.0)" in lines
    assert any(line.startswith("refused: FOREIGN KEY constraint violated") for line in lines)
    assert lines[-1] == "wrong passphrase refused: incorrect passphrase or wrong key file"


MEMORY_EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "memory_erasure.py"


def test_memory_erasure_example_runs_and_shows_its_steps():
    out = subprocess.run([sys.executable, str(MEMORY_EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert "recall 'capital of france' -> 'paris is the capital of france'" in lines
    assert "a worker thread recalls 'the cat sat on the mat'" in lines
    assert any(line.startswith("forgot Paris: ErasureReceipt(cryptographic_erasure=true, erased_count=1, rows_deleted=1)")
               for line in lines)
    assert "verify Paris, cat, immutable -> ['missing', 'authentic', 'authentic']" in lines
    assert any(line.startswith("after flipping one byte: AtomAttestation(") and line.endswith("verdict=tampered)")
               for line in lines)
    assert lines[-1].endswith("3 live atoms")
