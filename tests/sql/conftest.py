"""Runs the SQL record files (*.test) of this folder through the public module.

A record file holds records separated by blank lines; `#` starts a comment line.

    statement ok
    CREATE TABLE t (id INTEGER PRIMARY KEY)

    statement error ProgrammingError: table 't' already exists
    CREATE TABLE t (id INTEGER PRIMARY KEY)

    statement error IntegrityError: CHECK constraint failed: ...
    INSERT INTO c VALUES (1)

    statement count 2
    DELETE FROM t WHERE id < 3

    query
    SELECT $1, $2
    params: [7, 'x']
    ----
    (7, 'x')

    query rowsort
    SELECT x FROM t
    ----
    (1,)
    (2,)

    reopen

A statement or query is one or more SQL lines; an optional `params:` line gives
the `$N` parameters as a Python list. `statement count N` expects the statement to
report N rows affected. An expected error names the exception class
and its exact message; a message ending in "..." matches by its beginning. Each
expected row is the Python repr of the row's tuple (dates and times as
`date(...)`, `time(...)`, `datetime(...)`), and rows compare with their types:
an INTEGER 1 never passes for a REAL 1.0 or a TRUE. `query rowsort` compares the
rows as multisets, for queries whose order is not defined.

Each file runs on a fresh in-memory database opened with the fastest key
derivation, unless its first record is `database file`: then it runs on a file
database in a temporary folder, and `reopen` closes it and connects again with the
same passphrase. `database file cache_size=N` opens it (and reopens it) with a page
cache of N pages, for tables far larger than the cache.
"""

from __future__ import annotations

import datetime as _dt
import math
import pathlib
import tempfile
from dataclasses import dataclass, field

import pytest

import viduvurar as v

PASSPHRASE = "record-files"
_EVAL_NAMES = {
    "__builtins__": {},
    "date": _dt.date,
    "time": _dt.time,
    "datetime": _dt.datetime,
    "nan": math.nan,
    "inf": math.inf,
}


@dataclass
class Record:
    line: int
    kind: str  # "statement", "query", "reopen", "database"
    sql: str = ""
    params: list | None = None
    error: tuple[str, str] | None = None
    rows: list[tuple] = field(default_factory=list)
    rowsort: bool = False
    argument: str = ""
    count: int | None = None


class RecordFileError(Exception):
    pass


def _literal(text: str, where: str):
    try:
        return eval(text, dict(_EVAL_NAMES))  # noqa: S307 - the repository's own record files
    except Exception as e:  # pragma: no cover - a broken record file
        raise RecordFileError(f"{where}: cannot read {text!r}: {e}") from None


def parse_records(path: pathlib.Path) -> list[Record]:
    records: list[Record] = []
    lines = path.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        raw = lines[i]
        if not raw.strip() or raw.lstrip().startswith("#"):
            i += 1
            continue
        where = f"{path.name}:{i + 1}"
        head = raw.split(None, 1)
        word, rest = head[0], (head[1] if len(head) > 1 else "")
        start = i + 1
        i += 1
        if word == "reopen":
            records.append(Record(start, "reopen"))
            continue
        if word == "database":
            records.append(Record(start, "database", argument=rest.strip()))
            continue
        if word not in ("statement", "query"):
            raise RecordFileError(f"{where}: unknown record {raw!r}")
        rec = Record(start, word)
        if word == "statement":
            if rest.strip() == "ok":
                pass
            elif rest.startswith("count "):
                rec.count = int(rest[len("count "):].strip())
            elif rest.startswith("error "):
                cls, sep, msg = rest[len("error "):].partition(": ")
                if not sep:
                    raise RecordFileError(f"{where}: 'statement error' needs 'Class: message'")
                rec.error = (cls.strip(), msg)
            else:
                raise RecordFileError(f"{where}: 'statement ok', 'statement count N' or 'statement error Class: message'")
        else:
            rec.rowsort = rest.strip() == "rowsort"
            if rest.strip() not in ("", "rowsort"):
                raise RecordFileError(f"{where}: 'query' or 'query rowsort'")
        sql_lines: list[str] = []
        while i < len(lines) and lines[i].strip() and lines[i].strip() != "----":
            if lines[i].startswith("params:"):
                rec.params = _literal(lines[i][len("params:"):].strip(), f"{path.name}:{i + 1}")
            else:
                sql_lines.append(lines[i])
            i += 1
        rec.sql = "\n".join(sql_lines)
        if not rec.sql:
            raise RecordFileError(f"{where}: a {word} record without SQL")
        if word == "query":
            if i >= len(lines) or lines[i].strip() != "----":
                raise RecordFileError(f"{where}: a query record needs a '----' line")
            i += 1
            while i < len(lines) and lines[i].strip():
                row = _literal(lines[i].strip(), f"{path.name}:{i + 1}")
                if not isinstance(row, tuple):
                    raise RecordFileError(f"{path.name}:{i + 1}: a row is a tuple, got {lines[i]!r}")
                rec.rows.append(row)
                i += 1
        records.append(rec)
    return records


def _typed(value):
    """A value with its type spelled out, so that 1, 1.0 and True differ."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(_typed(x) for x in value))
    if isinstance(value, dict):
        return ("dict", tuple(sorted((k, _typed(x)) for k, x in value.items())))
    if isinstance(value, float) and math.isnan(value):
        return ("float", "nan")
    return (type(value).__name__, value)


class RecordFile(pytest.File):
    def collect(self):
        yield RecordItem.from_parent(self, name=self.path.stem)


class RecordItem(pytest.Item):
    def runtest(self):
        records = parse_records(self.path)
        words = records[0].argument.split() if records and records[0].kind == "database" else []
        file_db = bool(words) and words[0] == "file"
        settings = {}
        for word in words[1:]:
            name, _, value = word.partition("=")
            if name != "cache_size" or not value.isdigit():
                raise AssertionError(f"{self.path.name}: unknown database setting {word!r}")
            settings[name] = int(value)
        self.reopen_options = v.DatabaseOptions(**settings) if settings else None
        opts = v.DatabaseOptions(argon2_profile="iot", **settings)
        with tempfile.TemporaryDirectory(prefix="viduvurar-records-") as tmp:
            target = str(pathlib.Path(tmp) / "records.vdb") if file_db else None
            db = v.connect(target, key=PASSPHRASE, options=opts)
            try:
                for rec in records:
                    db = self._run(rec, db, target)
            finally:
                db.close()

    def _fail(self, rec: Record, what: str):
        raise AssertionError(f"{self.path.name}:{rec.line}: {rec.sql or rec.kind}\n{what}")

    def _run(self, rec: Record, db, target):
        if rec.kind == "database":
            if rec.line != records_first_line(self.path):
                self._fail(rec, "'database' must be the first record")
            return db
        if rec.kind == "reopen":
            if target is None:
                self._fail(rec, "'reopen' needs 'database file' as the first record")
            db.close()
            if self.reopen_options is not None:
                return v.connect(target, key=PASSPHRASE, options=self.reopen_options)
            return v.connect(target, key=PASSPHRASE)
        params = rec.params
        try:
            if rec.kind == "statement":
                got = db.execute(rec.sql, params) if params is not None else db.execute(rec.sql)
                got_rows = None
                if rec.count is not None and got != rec.count:
                    self._fail(rec, f"expected a count of {rec.count}, got {got!r}")
            else:
                result = db.query(rec.sql, params) if params is not None else db.query(rec.sql)
                got_rows = list(result.rows)
        except v.ReduvezError as e:
            if rec.error is None:
                self._fail(rec, f"unexpected {type(e).__name__}: {e}")
            cls, msg = rec.error
            text = str(e)
            matches = text.startswith(msg[:-3]) if msg.endswith("...") else text == msg
            if type(e).__name__ != cls or not matches:
                self._fail(rec, f"expected {cls}: {msg}\n     got {type(e).__name__}: {text}")
            return db
        if rec.error is not None:
            self._fail(rec, f"expected {rec.error[0]}: {rec.error[1]}, but it succeeded")
        if got_rows is not None:
            want = rec.rows
            same = (
                sorted(map(_typed, got_rows), key=repr) == sorted(map(_typed, want), key=repr)
                if rec.rowsort
                else list(map(_typed, got_rows)) == list(map(_typed, want))
            )
            if not same:
                self._fail(rec, f"expected rows {want!r}\n     got rows {got_rows!r}")
        return db

    def repr_failure(self, excinfo):
        if isinstance(excinfo.value, (AssertionError, RecordFileError)):
            return str(excinfo.value)
        return super().repr_failure(excinfo)

    def reportinfo(self):
        return self.path, 0, f"SQL records: {self.path.name}"


def records_first_line(path: pathlib.Path) -> int:
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.strip() and not line.lstrip().startswith("#"):
            return n
    return 0


def pytest_collect_file(parent, file_path: pathlib.Path):
    if file_path.suffix == ".test":
        return RecordFile.from_parent(parent, path=file_path)
    return None
