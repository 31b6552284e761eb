"""The SQL shell started as a user starts it (the `viduvurar` console script),
through pipes: command line, output modes, piped scripts, dot-commands and the
dump."""

import gc
import os
import re

import pytest

import viduvurar as v

from shell_support import KEY, SH, file_mode, make_db, piped, run

USAGE_TAIL = "For more information, try '--help'.\n"


def test_version_help_and_missing_path(tmp_path):
    r = run("--version", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (0, "reduvez 2.7.0\n", "")
    r = run("--help", cwd=tmp_path)
    assert r.returncode == 0 and "Interactive SQL shell for Reduvez encrypted database" in r.stdout
    assert "[DATABASE]  Path to database file" in r.stdout
    assert list(tmp_path.iterdir()) == []
    r = run(cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "Error: database path is required\nUsage: reduvez [OPTIONS] <DATABASE> [SQL]\n"


@pytest.mark.parametrize(
    "args,begins",
    [
        (["--bogus"], "error: unexpected argument '--bogus' found"),
        (["--mode", "box", "--mode", "csv"], "error: the argument '--mode"),
        (["db", "--mode"], "error: a value is required for '--mode"),
        (["--create=yes"], "error: unexpected value 'yes' for '--create"),
        (["a", "b", "c"], "error: unexpected argument 'c' found"),
    ],
)
def test_command_line_errors(tmp_path, args, begins):
    r = run(*args, cwd=tmp_path)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith(begins) and r.stderr.endswith(USAGE_TAIL), r.stderr
    assert "Usage: viduvurar [OPTIONS] [DATABASE] [SQL]" in r.stderr
    assert list(tmp_path.iterdir()) == []


def test_passphrase_and_mode_checks(tmp_path):
    db = tmp_path / "d.db"
    r = run("--create", db, "SELECT 1")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == "Error: passphrase required (use --passphrase in non-interactive mode)\n"
    assert not db.exists()

    r = run("--create", "--passphrase", KEY, "--mode", "CSV", db, "SELECT 1")
    assert r.returncode == 1
    assert r.stderr == "Error: unknown output mode 'CSV'. Use: box, table, csv, json, line\n"
    assert db.exists()  # created before the mode was checked

    r = run("--passphrase", KEY, "--mode=csv", "--header", "OFF", db, "SELECT 1 AS a")
    assert (r.returncode, r.stdout, r.stderr) == (0, "a\n1\n", "")  # only "off" turns headers off
    r = run("--passphrase", KEY, "--mode=csv", "--header=off", "--init", "nowhere", "--cmd", "SELEC", db,
            "SELECT 1 AS a")
    assert (r.returncode, r.stdout, r.stderr) == (0, "1\n", "")  # --init and --cmd do nothing here

    r = run("--passphrase", "wrong", db, "SELECT 1")
    assert r.returncode == 1
    assert r.stderr == "Error opening database: incorrect passphrase or wrong key file\n"
    r = run("--passphrase", KEY, "--create", db, "SELECT 1")
    assert r.returncode == 1 and r.stderr.startswith("Error creating database: ")

    r = run("--passphrase", KEY, db, "SELEC 1")
    assert r.returncode == 1 and r.stdout == "" and r.stderr.startswith("Error: ")
    r = run("--passphrase", KEY, db, "CREATE TABLE t (a INTEGER PRIMARY KEY)")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = run("--passphrase", KEY, db, "INSERT INTO t VALUES (1)")  # the count is not shown
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


MODES_SCRIPT = """SELECT * FROM t ORDER BY a;
.mode table
SELECT * FROM t ORDER BY a;
.mode json
SELECT 2 AS b, 1 AS a;
SELECT * FROM t WHERE a > 5;
.mode line
SELECT 1 AS a, 'x' AS longname;
.mode csv
.headers off
SELECT 'a"b', NULL, b, 2.0, 1e-7 FROM bl;
.mode box
.headers on
SELECT * FROM t WHERE a > 5;
.changes on
UPDATE t SET b = 'z';
"""

MODES_OUTPUT = """┌───┬───┐
│ a ┆ b │
╞═══╪═══╡
│ 1 ┆ x │
├╌╌╌┼╌╌╌┤
│ 2 ┆ y │
└───┴───┘
(2 rows)
+---+---+
| a | b |
+=======+
| 1 | x |
|---+---|
| 2 | y |
+---+---+
(2 rows)
[
  {
    "a": 1,
    "b": 2
  }
]
[]
       a = 1
longname = x
"a""b",NULL,X'00FF',2,0.0000001
┌───┬───┐
│ a ┆ b │
└───┴───┘
(0 rows)
2 row(s) affected
"""


def blob_db(path):
    """A database holding t(a, b) = (1, 'x'), (2, 'y') and a blob of the bytes
    00 FF, made through the module (SQL text has no blob literal)."""
    db = v.connect(str(path), key=KEY, create=True)
    db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'x')")
    db.execute("INSERT INTO t VALUES (2, 'y')")
    db.execute("CREATE TABLE bl (id INTEGER PRIMARY KEY, b BLOB)")
    db.execute("INSERT INTO bl VALUES (1, $1)", [b"\x00\xff"])
    db.close()
    del db
    gc.collect()
    return path


def test_output_modes(tmp_path):
    r = piped(blob_db(tmp_path / "m.db"), MODES_SCRIPT)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == MODES_OUTPUT


def test_piped_scripts(tmp_path):
    db = tmp_path / "p.db"
    # (Tables need a primary key here.)
    r = piped(db, "CREATE TABLE t (a INTEGER PRIMARY KEY);\nINSERT INTO t VALUES (1);\nSELEC 1;\nSELECT a\n  FROM t;",
              "--mode", "csv", create=True)
    assert r.stdout == "a\n1\n"
    assert r.returncode == 1 and len(r.stderr.splitlines()) == 1 and r.stderr.startswith("Error: ")

    # A comment ends at its line's end; a backslash ends nothing; a literal keeps its line feeds.
    script = (
        "CREATE TABLE u (a INTEGER PRIMARY KEY);\nINSERT INTO u VALUES (1);\nINSERT INTO u VALUES (2);\n"
        "DELETE FROM u -- the first\nWHERE a = 1;\n"
        "CREATE TABLE p (s TEXT PRIMARY KEY);\nINSERT INTO p VALUES ('C:\\');\nINSERT INTO p VALUES ('after');\n"
        "INSERT INTO p VALUES ('one\n\nthree');\n"
        "SELECT count(*) AS n FROM u;\nSELECT s FROM p ORDER BY s;\n"
    )
    r = piped(tmp_path / "q.db", script, "--mode", "json", create=True)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (
        '[\n  {\n    "n": 1\n  }\n]\n'
        '[\n  {\n    "s": "C:\\\\"\n  },\n  {\n    "s": "after"\n  },\n  {\n    "s": "one\\n\\nthree"\n  }\n]\n'
    )

    # Text without a final ";" still runs; .open is refused but reading goes on.
    r = piped(db, ".open x.db\nSELECT 7 AS n", "--mode", "csv", "--header", "off")
    assert r.stdout == "7\n"
    assert r.stderr == "Error: .open is unavailable in piped input (x.db)\n" and r.returncode == 1
    assert not (tmp_path / "x.db").exists()

    # A "." line is a command even inside pending text; .quit ends reading and the pending text runs.
    r = piped(db, "SELECT\n.headers off\n5;\n.quit\nSELECT 6;", "--mode", "csv")
    assert (r.returncode, r.stdout, r.stderr) == (0, "5\n", "")

    r = run("--passphrase", KEY, "--mode", "csv", db, stdin=b"SELECT 1 AS n;\n\xff\nSELECT 2;\n")
    assert r.returncode == 1 and r.stdout == b"n\n1\n"
    assert r.stderr == b"Error reading stdin: stream did not contain valid UTF-8\n"


def test_dot_commands(tmp_path):
    db = make_db(tmp_path / "c.db", "CREATE TABLE t (a INTEGER PRIMARY KEY);\n")
    r = piped(db, ".frob\n.headers ON\n.HELP mode\nBEGIN;\n.open x\nROLLBACK;\n.tables\n")
    assert r.stdout == (
        "Unknown command: .frob. Use .help for available commands.\n"
        "Usage: .headers on|off\n"
        ".mode MODE  -- Set output mode (box/table/csv/json/line)\n"
        "Error: COMMIT or ROLLBACK first\n"
        "t\n"
    )
    assert r.returncode == 1 and r.stderr == ""

    # .read: a file reading itself, and 33 nested files.
    selfread = tmp_path / "self.sql"
    selfread.write_text(f".read {selfread}\n")
    r = piped(db, f".read {selfread}\n")
    assert f"Error: recursive .read detected: {selfread.resolve()}\n" in r.stdout and r.returncode == 1
    for i in range(33):
        (tmp_path / f"n{i}.sql").write_text(f".read {tmp_path / f'n{i + 1}.sql'}\n" if i < 32 else "SELECT 1;\n")
    r = piped(db, f".read {tmp_path / 'n0.sql'}\n")
    assert "Error: .read nesting exceeds 32 files\n" in r.stdout and r.returncode == 1

    # .upgrade twice: the second finds the slots sealed.
    r = piped(db, ".upgrade\n.upgrade\n")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("Commit slots: sealed V1, header flag set\n") == 2
    assert "Tables refreshed: " in r.stdout

    r = piped(db, ".verify\n.stats\n.backup\n.compact\n")
    assert "Pages checked: " in r.stdout and "No errors found.\n" in r.stdout
    assert re.search(r"^Merkle root:      [0-9a-f]{56}$", r.stdout, re.M)
    assert "Usage: .backup PATH\nUsage: .compact PATH\n" in r.stdout
    r = piped(db, f".backup {tmp_path / 'b.db'}\n.compact {tmp_path / 'c2.db'}\n")
    assert r.stdout == f"Backup created: {tmp_path / 'b.db'}\nCompacted to: {tmp_path / 'c2.db'}\n"
    r = piped(tmp_path / "b.db", "SELECT count(*) AS n FROM t;", "--mode", "csv")
    assert r.stdout == "n\n0\n"


def test_audit_commands(tmp_path):
    db = make_db(tmp_path / "a.db")
    r = piped(db, ".audit\n.audit VERIFY\n")
    assert r.returncode == 0, r.stderr
    assert re.search(r"^\[seq= *\d+\] +\d+ Database created", r.stdout, re.M), r.stdout
    assert re.search(r"^-- a\.db\.reduvez-audit --$", r.stdout, re.M)
    assert re.search(r"^Total: \d+ entries$", r.stdout, re.M)
    assert "HMAC chain: valid\n" in r.stdout
    assert "Header-count consistency: no mismatch observed (not an anti-rollback guarantee)\n" in r.stdout

    segment = tmp_path / "a.db.reduvez-audit"
    data = bytearray(segment.read_bytes())
    data[80] ^= 0x01
    segment.write_bytes(bytes(data))
    r = piped(db, ".audit verify\n")
    assert "HMAC chain: BROKEN\n" in r.stdout and r.returncode == 1
    r = piped(db, ".audit\n")
    assert r.stdout.startswith("Error verifying audit history: ") and r.returncode == 1


def test_dump_replays(tmp_path):
    db = make_db(
        tmp_path / "src.db",
        'CREATE TABLE b (x INTEGER PRIMARY KEY);\nCREATE TABLE _z (x INTEGER PRIMARY KEY);\n'
        'CREATE TABLE "a" (x INTEGER PRIMARY KEY);\n'
        "CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, name TEXT);\nINSERT INTO t VALUES (1, 'O''Brien');\n"
        "CREATE TABLE lits (id INTEGER PRIMARY KEY, n INTEGER, v VECTOR(3), big REAL);\n"
        "INSERT INTO lits VALUES (1, 3, '[1,0.5,-2]'::VECTOR(3), 1.5e300);\n"
        'CREATE TABLE "order" (id INTEGER PRIMARY KEY, r REAL);\n'
        "INSERT INTO \"order\" VALUES (1, CAST('NaN' AS REAL));\n"
        "INSERT INTO \"order\" VALUES (2, CAST('inf' AS REAL));\n"
        "INSERT INTO \"order\" VALUES (3, CAST('-inf' AS REAL));\n"
        "INSERT INTO \"order\" VALUES (4, 0.1);\n"
        'CREATE TABLE "x; DROP TABLE keep; --" (id INTEGER PRIMARY KEY, r REAL);\n'
        'INSERT INTO "x; DROP TABLE keep; --" VALUES (1, CAST(\'inf\' AS REAL));\n'
        "CREATE TABLE keep (id INTEGER PRIMARY KEY);\nINSERT INTO keep VALUES (9);\n",
    )
    r = piped(db, ".dump\n")
    assert r.returncode == 0, r.stdout
    text = r.stdout
    assert text.startswith("BEGIN TRANSACTION;\n") and text.endswith("COMMIT;\n")
    # Byte order of the names.
    assert text.index("CREATE TABLE _z (") < text.index("CREATE TABLE a (") < text.index("CREATE TABLE b (")
    assert "  PRIMARY KEY (id)\n);\n" in text
    assert "INSERT INTO t (id, name) VALUES (1, 'O''Brien');\n" in text
    assert "VALUES (1, 3, '[1,0.5,-2]'::VECTOR(3), 15" in text
    assert "CAST('NaN' AS REAL)" in text and "CAST('-inf' AS REAL)" in text

    out = tmp_path / "d.sql"
    old = os.umask(0o022)
    try:
        r = piped(db, f".output {out}\n.dump\n.output\n")
    finally:
        os.umask(old)
    assert r.stdout == f"Output: {out}\nOutput: stdout\n"
    assert file_mode(out) == 0o600
    assert out.read_text() == text

    copy = tmp_path / "copy.db"
    r = piped(copy, out.read_text(), create=True)
    assert (r.returncode, r.stderr) == (0, "")
    query = (
        'SELECT id, CAST(r AS TEXT) AS r FROM "order" ORDER BY id;\n'
        'SELECT id, CAST(r AS TEXT) AS r FROM "x; DROP TABLE keep; --";\n'
        "SELECT * FROM keep;\nSELECT * FROM t;\nSELECT id, n, v, big FROM lits;\n"
    )
    before = piped(db, query, "--mode", "json")
    after = piped(copy, query, "--mode", "json")
    assert before.returncode == 0 and after.returncode == 0, after.stderr
    assert after.stdout == before.stdout
    assert '"id": 9' in after.stdout  # keep survived

    # The open database's own files are refused before anything is cut.
    size = db.stat().st_size
    for own in (db, tmp_path / "src.db.reduvez-keys", tmp_path / "src.db.reduvez-audit"):
        r = piped(db, f".output {own}\n")
        assert r.stdout.startswith("Error opening output file: ") and r.returncode == 1, r.stdout
    assert db.stat().st_size == size
    r = piped(db, "SELECT count(*) AS n FROM keep;", "--mode", "csv")
    assert r.stdout == "n\n1\n"


def test_dump_writes_blobs_as_hex_literals(tmp_path):
    r = piped(blob_db(tmp_path / "b.db"), ".dump bl\n")
    assert r.stdout == (
        "BEGIN TRANSACTION;\nCREATE TABLE bl (\n  id INTEGER NOT NULL,\n  b BLOB,\n  PRIMARY KEY (id)\n);\n"
        "INSERT INTO bl (id, b) VALUES (1, X'00FF');\nCOMMIT;\n"
    )


def test_timer_and_width(tmp_path):
    db = make_db(tmp_path / "w.db")
    r = piped(db, ".timer on\nSELECT 1 AS a;\n.width 3\nSELECT 'abcdef' AS w;\n.width 1 x\n", "--mode", "table")
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"Run Time: \d+\.\d{3}s", lines[6]), r.stdout
    assert "| abc |" in r.stdout and "| def |" in r.stdout
    assert "Error: 'x' is not a valid width" in r.stdout and r.returncode == 1
